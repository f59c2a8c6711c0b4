// Video packets arrive from the peer. Parsing must never read past the input,
// and a parsed packet must serialize back to the same bytes (apart from the
// flag bits that carry nothing).

#include <cstdlib>
#include <cstring>

#include "protocol/VideoPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = quorvel::VideoPacket::parse(std::span<const std::uint8_t>(data, size));
    if (!packet) return 0;
    auto bytes = packet->serialize();
    if (!bytes || bytes->size() != size) std::abort();
    constexpr std::size_t flagsAt = 8;
    if ((*bytes)[flagsAt] != (data[flagsAt] & 0x03)) std::abort();
    if (std::memcmp(bytes->data(), data, flagsAt) != 0 ||
        std::memcmp(bytes->data() + flagsAt + 1, data + flagsAt + 1, size - flagsAt - 1) != 0)
        std::abort();
    return 0;
}
