#pragma once
// What a decoder needs to start on a stream: the codec and its parameter sets,
// packed as the decoder configuration record of the MP4 family (avcC for
// H.264, hvcC for HEVC) with a NAL length size of 4. With that record as
// extradata, FFmpeg's decoders take the sender's length-prefixed access units
// as they are, without rewriting them to start codes.

#include <optional>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/Control.h"

namespace quorvel {

struct VideoFormat {
    VideoCodec codec = VideoCodec::hevc;
    std::vector<Bytes> parameterSets;  // as the packet carried them
    Bytes extradata;                   // the configuration record

    // None when the sets cannot make a record: a missing SPS or PPS (HEVC:
    // also VPS), a set that is not a parameter set of the codec, or one too
    // long for the record's 16-bit length. Whether the decoder accepts what the
    // sets say is its own check (DisplayLayer::makeFormat).
    static std::optional<VideoFormat> fromParameterSets(VideoCodec codec,
                                                        const std::vector<Bytes>& sets);
};

}  // namespace quorvel
