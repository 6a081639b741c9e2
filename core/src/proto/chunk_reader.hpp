#pragma once
// Buffer discipline shared by the chunked AEAD readers (Shadowsocks, VMess): ciphertext is read into
// prepare(), commit()ted, and read() hands out plaintext, opening each chunk straight into the
// caller's buffer when it fits there and in place otherwise.

#include "proto/crypto.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace clash::proto {

// Ciphertext space: every byte is written before it is read, so it is not zeroed (a vector's
// zeroing of the first 16 KiB showed in the cost of a short connection).
class RawBytes {
public:
    explicit RawBytes(std::size_t n) : p_(new std::uint8_t[n]), n_(n) {}
    std::uint8_t *data() { return p_.get(); }
    std::size_t size() const { return n_; }
    // Grows only, keeping the bytes.
    void resize(std::size_t n) {
        if (n <= n_) return;
        std::unique_ptr<std::uint8_t[]> q(new std::uint8_t[n]);
        std::memcpy(q.get(), p_.get(), n_);
        p_ = std::move(q);
        n_ = n;
    }

private:
    std::unique_ptr<std::uint8_t[]> p_;
    std::size_t n_;
};

// Derived provides `bool open_next(std::uint8_t *out, std::size_t room, std::size_t &direct)`: opens
// the next unit at r_ into `out` when its payload fits in `room` (direct = its size; 0 for units
// without payload), or in place via in_place(); false when more input is needed. It throws
// AuthError on anything that fails authentication, leaving the failed unit buffered.
template <class Derived, class AuthError>
class ChunkReader {
public:
    // Free space for ciphertext; call only when read() has returned 0. It starts with room for one
    // maximal chunk (an idle connection stays small) and grows once a read has filled it.
    std::span<std::uint8_t> prepare() {
        if (r_ > 0) {
            std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
            w_ -= r_;
            r_ = 0;
            plain_begin_ = plain_end_ = 0;
        }
        if (filled_ && buf_.size() < large_) buf_.resize(large_);
        return {buf_.data() + w_, buf_.size() - w_};
    }
    void commit(std::size_t n) {
        w_ += n;
        filled_ = w_ == buf_.size();
    }
    // Plaintext into dst, up to cap bytes; 0 when more input is needed. Throws AuthError only from
    // a call that has written nothing: good data goes out first and the next call fails.
    std::size_t read(std::uint8_t *dst, std::size_t cap) {
        std::size_t filled = 0;
        try {
            while (filled < cap) {
                if (plain_begin_ < plain_end_) {
                    const std::size_t n = std::min(cap - filled, plain_end_ - plain_begin_);
                    std::memcpy(dst + filled, buf_.data() + plain_begin_, n);
                    plain_begin_ += n;
                    filled += n;
                    continue;
                }
                std::size_t direct = 0;
                if (!static_cast<Derived *>(this)->open_next(dst + filled, cap - filled, direct)) break;
                filled += direct;
            }
        } catch (const AuthError &) {
            if (filled) return filled;
            throw;
        }
        return filled;
    }
    // True when no partial chunk is buffered, i.e. an end of stream here is clean.
    bool at_boundary() const { return w_ == r_ && plain_begin_ == plain_end_; }

protected:
    ChunkReader(std::size_t small, std::size_t large) : buf_(small), large_(large) {}
    void in_place(std::size_t at, std::size_t n) {
        plain_begin_ = at;
        plain_end_ = at + n;
    }

    RawBytes buf_;
    std::size_t r_ = 0, w_ = 0;  // unprocessed ciphertext

private:
    std::size_t plain_begin_ = 0, plain_end_ = 0;  // opened in place, not yet handed out
    std::size_t large_;
    bool filled_ = false;  // the last commit filled the buffer
};

}  // namespace clash::proto
