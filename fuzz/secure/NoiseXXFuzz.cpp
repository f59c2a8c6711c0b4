// The responder's side of the handshake fed with a peer's bytes, as an
// accepting connection meets them. The first input byte says how long
// message 1 is; the rest is message 3, read after our own message 2. With
// the fixed keys below a seed can carry a whole genuine handshake, so the
// fuzzer also reaches the sealed static key and the split.

#include <cstddef>
#include <cstdint>

#include "secure/NoiseXX.h"

using namespace quorvel;

namespace {

X25519Key fixedKey(std::uint8_t fill) {
    std::uint8_t raw[32];
    for (auto& b : raw) b = fill;
    return *X25519Key::fromPrivateBytes(raw);
}

const std::uint8_t prologue[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', '/', '2'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const X25519Key identity = fixedKey(0x11);
    static const X25519Key ephemeral = fixedKey(0x22);
    if (size == 0) return 0;
    std::size_t first = data[0] < size - 1 ? data[0] : size - 1;
    Crypto::ByteView message1(data + 1, first);
    Crypto::ByteView message3(data + 1 + first, size - 1 - first);

    NoiseXX responder(false, identity, prologue, ephemeral);
    if (!responder.read(message1)) return 0;
    if (!responder.write()) return 0;
    if (!responder.read(message3)) return 0;
    auto transport = responder.split();
    if (transport) {
        std::uint8_t header[5] = {1, 0, 0, 0, 16};
        (void)transport.value().receiving.open(message3.last(16), header);
    }
    return 0;
}
