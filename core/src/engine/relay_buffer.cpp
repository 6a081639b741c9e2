#include "engine/relay_buffer.hpp"

#include <mutex>
#include <new>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace clash {
namespace {

// A thread keeps a few spare large buffers for the next fast flow; more is what a burst left.
constexpr std::size_t kSparePerThread = 8;

struct BigPool {
    std::vector<char *> free;
    ~BigPool() { clear(); }
    void clear() {
        for (auto *p : free) delete[] p;
        free.clear();
        free.shrink_to_fit();
    }
    static BigPool &local() {
        thread_local BigPool pool;
        return pool;
    }
};

// Small buffers: slots of page-aligned slabs, shared by every thread (a connection takes two and
// gives them back on one thread, but threads come and go with engines). Slabs stay mapped for the
// life of the process; the pages of free slots are dropped when memory is given back.
class SmallPool {
public:
    char *take() {
        std::lock_guard lk(mu_);
        if (free_.empty()) grow();
        char *p = free_.back();
        free_.pop_back();
        return p;
    }
    void give(char *p) {
        std::lock_guard lk(mu_);
        free_.push_back(p);
    }
    void drop_free_pages() {
        std::lock_guard lk(mu_);
#ifndef _WIN32
        for (char *p : free_) ::madvise(p, kSmallBuffer, MADV_DONTNEED);
#endif
    }
    static SmallPool &instance() {
        static SmallPool *pool = new SmallPool;  // never destroyed: buffers may outlive static destructors
        return *pool;
    }

private:
    static constexpr std::size_t kSlots = 64;
    void grow() {
        const std::size_t bytes = kSlots * kSmallBuffer;
#ifndef _WIN32
        void *slab = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (slab == MAP_FAILED) throw std::bad_alloc();
#else
        void *slab = ::operator new(bytes, std::align_val_t(4096));
#endif
        for (std::size_t i = kSlots; i-- > 0;) free_.push_back(static_cast<char *>(slab) + i * kSmallBuffer);
    }
    std::mutex mu_;
    std::vector<char *> free_;
};

}  // namespace

SmallBuffer::SmallBuffer() : p_(SmallPool::instance().take()) {}
SmallBuffer::~SmallBuffer() { SmallPool::instance().give(p_); }

void Lease::acquire() {
    auto &pool = BigPool::local();
    if (pool.free.empty()) {
        p_ = new char[kRelayBuffer];
    } else {
        p_ = pool.free.back();
        pool.free.pop_back();
    }
}

void Lease::release() {
    if (!p_) return;
    auto &pool = BigPool::local();
    if (pool.free.size() < kSparePerThread) pool.free.push_back(p_);
    else delete[] p_;
    p_ = nullptr;
}

void drop_pooled_buffers() { BigPool::local().clear(); }

void give_back_memory() {
    SmallPool::instance().drop_free_pages();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace clash
