#pragma once
// Cutting an encoder's Annex B output into what a video packet carries.
//
//   Annex B (encoder)     00 00 00 01 | SPS | 00 00 01 | PPS | 00 00 01 | slice …
//   packet                parameterSets = [SPS, PPS]
//                         data = len(slice) (4 bytes, big-endian) | slice …
//
// Parameter sets are H.264's SPS and PPS (types 7, 8) and HEVC's VPS, SPS and
// PPS (types 32–34); every other NAL unit (slices, SEI) goes into the data.

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "protocol/VideoPacket.h"

namespace quorvel::NalUnits {

using ByteView = std::span<const std::uint8_t>;

// The NAL units between start codes (three or four bytes), without them and
// without the zero bytes that pad the end of a unit.
std::vector<ByteView> split(ByteView annexB);

bool isParameterSet(VideoCodec codec, std::uint8_t firstHeaderByte);

// Appends the access unit's parameter sets to packet.parameterSets and its
// other units, each behind its 4-byte big-endian length, to packet.data.
void cut(ByteView annexB, VideoPacket& packet);

}  // namespace quorvel::NalUnits
