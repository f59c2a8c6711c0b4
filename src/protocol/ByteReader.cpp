#include "protocol/ByteReader.h"

namespace quorvel {

template <class Int>
std::optional<Int> ByteReader::littleEndian() {
    if (remaining() < sizeof(Int)) return std::nullopt;
    Int value = 0;
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        value |= static_cast<Int>(static_cast<Int>(data_[pos_ + i]) << (8 * i));
    pos_ += sizeof(Int);
    return value;
}

std::optional<std::uint8_t> ByteReader::u8() { return littleEndian<std::uint8_t>(); }
std::optional<std::uint32_t> ByteReader::u32() { return littleEndian<std::uint32_t>(); }
std::optional<std::uint64_t> ByteReader::u64() { return littleEndian<std::uint64_t>(); }

std::optional<std::span<const std::uint8_t>> ByteReader::bytes(std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) > remaining()) return std::nullopt;
    auto taken = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += taken.size();
    return taken;
}

std::span<const std::uint8_t> ByteReader::rest() {
    auto taken = data_.subspan(pos_);
    pos_ = data_.size();
    return taken;
}

}  // namespace quorvel
