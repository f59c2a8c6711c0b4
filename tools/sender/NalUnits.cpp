/*
 * Turns one encoded access unit in Annex B form into a packet with length-prefixed units and
 * separate parameter sets. packet() runs cut(), which walks the views from split() and sorts each
 * unit by its header byte, then settles which sets go along. The views point into the caller's
 * buffer, and only cut() copies the bytes.
 */
#include "NalUnits.h"

#include <algorithm>

namespace quorvel::NalUnits {

std::vector<ByteView> split(ByteView p) {
    const std::size_t n = p.size();
    auto startCodeAt = [&](std::size_t k) { return k + 2 < n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
    std::vector<ByteView> units;
    std::size_t i = 0;
    while (i < n && !startCodeAt(i)) ++i;
    // For 00 00 00 01 67 42 00 00 01 68, the start codes are found at 1 and 6, which gives the
    // units 67 42 and 68.
    while (i < n) {
        const std::size_t begin = i + 3;
        std::size_t next = begin;
        while (next < n && !startCodeAt(next)) ++next;
        std::size_t end = next;
        // A four-byte start code's leading zero, or trailing zero padding.
        while (end > begin && p[end - 1] == 0) --end;
        if (end > begin) units.push_back(p.subspan(begin, end - begin));
        i = next;
    }
    return units;
}

bool isParameterSet(VideoCodec codec, std::uint8_t header) {
    if (codec == VideoCodec::h264) {
        // The low five bits hold the type: 0x67 gives 7 (SPS), 0x65 gives 5, a slice.
        const int type = header & 0x1F;
        return type == 7 || type == 8;
    }
    // HEVC keeps the type in bits 1 to 6: 0x40 gives 32, the VPS.
    const int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;
}

void cut(ByteView annexB, VideoPacket& packet) {
    for (ByteView unit : split(annexB)) {
        // Reading unit[0] relies on split() dropping empty units.
        if (isParameterSet(packet.codec, unit[0])) {
            packet.parameterSets.emplace_back(unit.begin(), unit.end());
            continue;
        }
        const auto length = static_cast<std::uint32_t>(unit.size());
        for (int shift = 24; shift >= 0; shift -= 8) packet.data.push_back(static_cast<std::uint8_t>(length >> shift));
        packet.data.insert(packet.data.end(), unit.begin(), unit.end());
    }
}

VideoPacket packet(ByteView annexB, VideoCodec codec, bool keyframe, double timestamp, ParameterSets& latest) {
    VideoPacket p;
    p.codec = codec;
    p.keyframe = keyframe;
    p.timestamp = timestamp;
    cut(annexB, p);
    // A file's own sets put in front of those the stream repeats in-band.
    ParameterSets once;
    for (auto& set : p.parameterSets)
        if (std::find(once.begin(), once.end(), set) == once.end()) once.push_back(std::move(set));
    p.parameterSets = std::move(once);
    // Must come before the clearing below: sets arriving with a non-keyframe are not sent but are
    // remembered for the next keyframe.
    if (!p.parameterSets.empty()) latest = p.parameterSets;
    if (p.keyframe && p.parameterSets.empty()) p.parameterSets = latest;
    if (!p.keyframe) p.parameterSets.clear();
    return p;
}

}  // namespace quorvel::NalUnits
