#include "protocol/VideoPacket.h"

#include <bit>
#include <limits>

#include "protocol/ByteReader.h"

namespace quorvel {

// Serialized layout, all numbers little-endian:
//
//   offset  size  field
//   ------  ----  ------------------------------------------------
//        0     8  timestamp, IEEE 754 binary64
//        8     1  flags: bit 0 key frame, bit 1 H.264 (clear: HEVC),
//                 bits 2-7 written 0, ignored when read
//        9     1  n, the number of parameter sets (0-255)
//       10         n times:
//                    4  length L of the set
//                    L  the set
//     ...   rest  data: the access unit, up to the end, no length
//
// The NAL lengths inside data stay big-endian; they are the decoder's business.

namespace {

constexpr std::uint8_t keyframeBit = 0x01;
constexpr std::uint8_t h264Bit = 0x02;
constexpr std::size_t headroom = 64;  // room for header and sets beside data

template <class Int>
void appendLittleEndian(Bytes& out, Int value) {
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<Bytes> VideoPacket::serialize() const {
    if (parameterSets.size() > maxParameterSets) return std::nullopt;
    for (const auto& set : parameterSets) {
        if (set.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    Bytes out;
    out.reserve(data.size() + headroom);
    appendLittleEndian(out, std::bit_cast<std::uint64_t>(timestamp));
    std::uint8_t flags = (keyframe ? keyframeBit : 0) | (codec == VideoCodec::h264 ? h264Bit : 0);
    out.push_back(flags);
    out.push_back(static_cast<std::uint8_t>(parameterSets.size()));
    for (const auto& set : parameterSets) {
        appendLittleEndian(out, static_cast<std::uint32_t>(set.size()));
        out.insert(out.end(), set.begin(), set.end());
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<VideoPacket> VideoPacket::parse(std::span<const std::uint8_t> bytes) {
    std::span<const std::uint8_t> unit;
    std::optional<VideoPacket> packet = parse(bytes, unit);
    if (packet) packet->data.assign(unit.begin(), unit.end());
    return packet;
}

std::optional<VideoPacket> VideoPacket::parse(std::span<const std::uint8_t> bytes,
                                              std::span<const std::uint8_t>& unit) {
    ByteReader reader(bytes);
    auto time = reader.u64();
    auto flags = reader.u8();
    auto count = reader.u8();
    if (!time || !flags || !count) return std::nullopt;

    VideoPacket packet;
    packet.timestamp = std::bit_cast<double>(*time);
    packet.keyframe = (*flags & keyframeBit) != 0;
    packet.codec = (*flags & h264Bit) != 0 ? VideoCodec::h264 : VideoCodec::hevc;
    packet.parameterSets.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
        auto length = reader.u32();
        if (!length) return std::nullopt;
        auto set = reader.bytes(*length);
        if (!set) return std::nullopt;
        packet.parameterSets.emplace_back(set->begin(), set->end());
    }
    unit = reader.rest();
    return packet;
}

}  // namespace quorvel
