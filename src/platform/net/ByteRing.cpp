/*
 * Buffered bytes start at head_ and run for size_ bytes, wrapping at the capacity. Taking n bytes
 * moves head_ forward and shrinks size_ equally, so the write position stays put for a fill under
 * way.
 */
#include "platform/net/ByteRing.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

std::array<std::span<std::uint8_t>, 2> ByteRing::space() {
    if (!storage_) storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    // No fill is under way here, so an empty ring may start over at the
    // front: the next fill is then one piece.
    if (size_ == 0) head_ = 0;
    // A full ring has its tail on head_, just like an empty one; only size_ tells them apart.
    if (size_ == capacity_) return {};
    std::uint8_t* const data = storage_.get();
    const std::size_t tail = (head_ + size_) % capacity_;
    // With capacity 10, head_ 8 and size_ 5, the tail is 3 and the free space is the single piece
    // 3 to 7.
    if (tail < head_) return {std::span(data + tail, head_ - tail), {}};
    return {std::span(data + tail, capacity_ - tail), std::span(data, head_)};
}

void ByteRing::commit(std::size_t n) { size_ += n; }

std::vector<std::uint8_t> ByteRing::take(std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    const std::size_t first = std::min(n, capacity_ - head_);
    out.assign(storage_.get() + head_, storage_.get() + head_ + first);
    out.insert(out.end(), storage_.get(), storage_.get() + (n - first));
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    return out;
}

void ByteRing::take(std::uint8_t* out, std::size_t n) {
    // Storage may not exist yet, and memcpy must not get a null pointer even for zero bytes.
    if (n == 0) return;
    const std::size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out, storage_.get() + head_, first);
    std::memcpy(out + first, storage_.get(), n - first);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
}

void ByteRing::release() {
    storage_.reset();
    head_ = size_ = 0;
}

}  // namespace quorvel
