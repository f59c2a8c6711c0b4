#pragma once
// A fixed number of bytes in a ring: one filler writes into the free space
// (a socket read), the bytes are taken from the front. Nothing buffered is
// ever moved, so the filler may be writing while bytes are taken; only one
// fill may be under way at a time (space, then commit). The storage is made
// on first use and never zero-filled.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel {

class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The free space in the order it fills, in at most two pieces: the
    // second one, when there is one, starts at the front of the storage.
    std::array<std::span<std::uint8_t>, 2> space();
    // The first n bytes of space() have been written.
    void commit(std::size_t n);

    // The first n bytes (n at most size()), taken out.
    std::vector<std::uint8_t> take(std::size_t n);
    void take(std::uint8_t* out, std::size_t n);

    // Frees the storage and forgets what was in it.
    void release();

private:
    const std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t head_ = 0;  // the first buffered byte
    std::size_t size_ = 0;
};

}  // namespace quorvel
