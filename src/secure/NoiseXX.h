#pragma once
// One side's state of the Noise handshake "Noise_XX_25519_AESGCM_SHA256":
// both sides learn each other's long-term X25519 key and agree on two
// transport ciphers. The initiator (the side that opened the connection)
// writes messages 1 and 3, the responder writes message 2:
//
//   1  initiator → responder   e                          32 bytes
//   2  responder → initiator   e, ee, s (sealed), es      96 bytes
//   3  initiator → responder   s (sealed), se             64 bytes
//
// (each with its payload after the keys, sealed from message 2 on; the
// lengths are those of empty payloads). A value type: copy it to try a step
// and keep the copy only if the step worked. A failed step leaves the state
// partly changed; discard it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "secure/Crypto.h"
#include "secure/NoiseCipher.h"
#include "secure/NoiseError.h"
#include "secure/X25519Key.h"

namespace quorvel {

class NoiseXX {
public:
    using Failure = NoiseFailure;
    using PublicKey = X25519Key::PublicKey;

    static constexpr std::string_view protocolName = "Noise_XX_25519_AESGCM_SHA256";

    // The two transport ciphers of a finished handshake.
    struct Transport {
        NoiseCipher sending;
        NoiseCipher receiving;
    };

    // `identity` is this side's long-term key; `ephemeral` is fresh for every
    // connection and generated here unless given (fixed keys make the
    // messages reproducible for tests). `prologue` must be the same on both
    // sides or message 2 does not open.
    NoiseXX(bool initiator, X25519Key identity, Crypto::ByteView prologue,
            std::optional<X25519Key> ephemeral = std::nullopt);

    // This side's next message, carrying `payload`.
    NoiseResult<Bytes> write(Crypto::ByteView payload = {});
    // Consumes the peer's next message and returns its payload.
    NoiseResult<Bytes> read(Crypto::ByteView message);
    // (sending, receiving): the initiator sends with the first key of the
    // split, the responder with the second. Only once finished.
    NoiseResult<Transport> split() const;

    bool finished() const { return step_ == 3; }
    bool initiator() const { return initiator_; }
    std::int64_t step() const { return step_; }
    // The handshake hash; after the last message both sides hold the same
    // value only if they took part in the same handshake.
    const Crypto::Digest& h() const { return h_; }
    // The peer's long-term public key, once read.
    const std::optional<PublicKey>& remoteStatic() const { return remoteStatic_; }

private:
    bool mixHash(Crypto::ByteView data);
    std::optional<NoiseError> mixKey(const X25519Key& own, const std::optional<PublicKey>& remote);
    static std::optional<std::pair<Crypto::Secret, Crypto::Secret>> hkdf(
        const Crypto::Secret& chainingKey, Crypto::ByteView inputKeyMaterial);
    static std::optional<Crypto::Secret> mac(Crypto::ByteView key,
                                             std::initializer_list<Crypto::ByteView> data);
    std::optional<NoiseError> encryptAndHash(Bytes& out, Crypto::ByteView plaintext);
    NoiseResult<Bytes> decryptAndHash(Crypto::ByteView ciphertext);

    bool initiator_;
    X25519Key s_;
    std::optional<X25519Key> e_;
    std::optional<PublicKey> re_;
    std::optional<PublicKey> remoteStatic_;
    Crypto::Secret ck_;
    Crypto::Digest h_{};
    std::optional<NoiseCipher> cipher_;
    std::int64_t step_ = 0;
    // Set when the library failed while setting up; every step then reports it.
    std::optional<NoiseError> broken_;
};

}  // namespace quorvel
