#pragma once
// An X25519 private key (RFC 7748) with its public half, held by the
// cryptography library. Copies share the library's immutable key object; the
// key material is wiped when the last copy goes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "secure/Crypto.h"
#include "secure/Result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quorvel {

class X25519Key {
public:
    static constexpr std::size_t keyLength = 32;
    using PublicKey = std::array<std::uint8_t, keyLength>;

    // A fresh key from the library's secure generator; none if it failed.
    static std::optional<X25519Key> generate();
    // The key whose raw 32-byte private encoding is `raw`; none for any other length.
    static std::optional<X25519Key> fromPrivateBytes(Crypto::ByteView raw);

    const PublicKey& publicKey() const { return public_; }
    // The raw private encoding, for storing the identity key.
    std::optional<Crypto::Secret> privateBytes() const;

    // The raw X25519 output with a peer's 32-byte public key (not hashed).
    // invalidKey when the library refuses the peer's key, which includes
    // every key whose agreement would be all zeros.
    Result<Crypto::Secret, Crypto::Error> agree(Crypto::ByteView peerPublic) const;

private:
    explicit X25519Key(std::shared_ptr<EVP_PKEY> key, const PublicKey& pub)
        : key_(std::move(key)), public_(pub) {}
    static std::optional<X25519Key> adopt(EVP_PKEY* key);

    std::shared_ptr<EVP_PKEY> key_;
    PublicKey public_{};
};

}  // namespace quorvel
