#pragma once
// One encoded picture (an H.264 or HEVC access unit) with what a decoder needs
// to start at it, as one video frame carries it.

#include <optional>
#include <span>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/Control.h"

namespace quorvel {

struct VideoPacket {
    // At most this many parameter sets fit the count byte.
    static constexpr std::size_t maxParameterSets = 255;

    double timestamp = 0;  // the sender's; handed back untouched in frameShown
    bool keyframe = false;
    // Parameter-set NAL units (VPS/SPS/PPS), without start code or length.
    std::vector<Bytes> parameterSets;
    // The access unit's NAL units, each behind a 4-byte big-endian length.
    Bytes data;
    VideoCodec codec = VideoCodec::hevc;

    // None when the packet has more parameter sets than the count byte holds or
    // a set of 4 GiB or more, either of which the layout cannot express.
    std::optional<Bytes> serialize() const;
    // None when the bytes are not a complete packet. Nothing beyond the layout
    // is checked: what a packet means is up to the decoder.
    static std::optional<VideoPacket> parse(std::span<const std::uint8_t> bytes);
    // The same with the access unit left where it is: `data` stays empty and
    // `unit` points at the unit within `bytes`, for a reader that hands it
    // straight on and needs no copy of its own.
    static std::optional<VideoPacket> parse(std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint8_t>& unit);

    bool operator==(const VideoPacket&) const = default;
};

}  // namespace quorvel
