// Parameter sets come from the sender: whatever bytes they hold, building the
// decoder configuration record from them must neither crash nor read out of
// bounds. Input: one byte choosing the codec, then sets, each a length byte
// followed by that many bytes.

#include <cstddef>
#include <cstdint>

#include "session/VideoFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const quorvel::VideoCodec codec = (data[0] & 1) ? quorvel::VideoCodec::h264 : quorvel::VideoCodec::hevc;
    std::vector<quorvel::Bytes> sets;
    std::size_t at = 1;
    while (at < size) {
        std::size_t length = data[at++];
        if (length > size - at) length = size - at;
        sets.emplace_back(data + at, data + at + length);
        at += length;
    }
    auto format = quorvel::VideoFormat::fromParameterSets(codec, sets);
    if (format && format->extradata.empty()) __builtin_trap();
    return 0;
}
