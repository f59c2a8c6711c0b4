// Control messages arrive from the peer as JSON. Decoding must never crash or
// throw, and whatever decodes must encode again and decode to the same value.

#include <cstdlib>

#include "protocol/Control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = quorvel::Control::decode(std::span<const std::uint8_t>(data, size));
    auto* message = std::get_if<quorvel::Control>(&decoded);
    if (!message) return 0;

    if (auto* hello = message->as<quorvel::Control::Hello>()) {
        quorvel::DeviceInfo info = hello->info.cleaned();
        if (info.cleaned() != info) std::abort();  // cleaning twice changes nothing
        (void)info.kind().symbol();
        (void)quorvel::VideoCodec::choose(info);
    }

    auto text = message->encode();
    if (!text) std::abort();  // a decoded message holds only finite numbers
    auto again = quorvel::Control::decode(*text);
    auto* same = std::get_if<quorvel::Control>(&again);
    if (!same || !(*same == *message)) std::abort();
    return 0;
}
