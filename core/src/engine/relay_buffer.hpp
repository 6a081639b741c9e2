#pragma once
// Relay buffers. Each direction of a relay holds a small buffer for as long as the connection
// lives, and borrows a large one while data flows fast. Small buffers come from page-aligned
// slabs with no allocator header beside them, so a held connection that moves no data costs no
// resident page for them; large ones come from a short per-thread free list. When a load ends,
// give_back_memory() returns both, and glibc's freed heap, to the system.

#include <cstddef>

namespace clash {

constexpr std::size_t kSmallBuffer = 8 * 1024;
constexpr std::size_t kRelayBuffer = 128 * 1024;

// One small buffer, owned for the life of a relay direction.
class SmallBuffer {
public:
    SmallBuffer();
    ~SmallBuffer();
    SmallBuffer(const SmallBuffer &) = delete;
    SmallBuffer &operator=(const SmallBuffer &) = delete;
    char *data() { return p_; }

private:
    char *p_;
};

// A large buffer lent while a flow keeps filling the small one.
class Lease {
public:
    Lease() = default;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease() { release(); }
    explicit operator bool() const { return p_ != nullptr; }
    char *data() { return p_; }
    void acquire();
    void release();

private:
    char *p_ = nullptr;
};

// Frees the calling thread's spare large buffers.
void drop_pooled_buffers();

// Drops the pages of unused small buffers and hands glibc's freed heap pages back.
void give_back_memory();

}  // namespace clash
