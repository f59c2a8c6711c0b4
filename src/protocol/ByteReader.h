#pragma once
// A cursor over bytes for the binary parsers. Every read either returns its
// value and moves past it, or returns none and leaves the position alone, so a
// short input can never be read beyond its end. Numbers are little-endian.
// The reader only views the bytes; they must outlive it.

#include <cstdint>
#include <optional>
#include <span>

namespace quorvel {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    // The next n bytes; none also for a negative n.
    std::optional<std::span<const std::uint8_t>> bytes(std::int64_t n);
    // Everything from the position to the end, possibly nothing.
    std::span<const std::uint8_t> rest();

    std::span<const std::uint8_t> data() const { return data_; }
    std::int64_t pos() const { return static_cast<std::int64_t>(pos_); }
    std::size_t remaining() const { return data_.size() - pos_; }

private:
    template <class Int>
    std::optional<Int> littleEndian();

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace quorvel
