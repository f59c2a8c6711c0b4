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

// The parameter sets a stream carried last, for the keyframes that repeat
// none of their own.
using ParameterSets = std::vector<Bytes>;

// One access unit as the wire carries it: every keyframe with parameter
// sets (its own, or else the stream's latest), no other picture with any,
// since a receiver takes sets for a new format. A set repeated within the
// unit goes once. `latest` is kept up to date.
VideoPacket packet(ByteView annexB, VideoCodec codec, bool keyframe, double timestamp, ParameterSets& latest);

}  // namespace quorvel::NalUnits
