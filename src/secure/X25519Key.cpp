#include "secure/X25519Key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace quorvel {

namespace {

using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A peer's raw public key as a library key. The context that builds it is
// made once per thread: looking the key type up by name for every agreement
// costs more than the parsing.
Key peerKey(Crypto::ByteView raw) {
    struct Holder {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
        bool ready = ctx && EVP_PKEY_fromdata_init(ctx) == 1;
        ~Holder() { EVP_PKEY_CTX_free(ctx); }
    };
    thread_local Holder holder;
    EVP_PKEY* key = nullptr;
    if (holder.ready) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                              const_cast<std::uint8_t*>(raw.data()), raw.size()),
            OSSL_PARAM_construct_end()};
        if (EVP_PKEY_fromdata(holder.ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    }
    return Key(key, EVP_PKEY_free);
}

}  // namespace

std::optional<X25519Key> X25519Key::adopt(EVP_PKEY* raw) {
    Key key(raw, EVP_PKEY_free);
    PublicKey pub{};
    std::size_t length = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 ||
        length != pub.size()) {
        Crypto::clearErrors();
        return std::nullopt;
    }
    // EVP_PKEY_free clears the private key material inside the library.
    return X25519Key(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), pub);
}

std::optional<X25519Key> X25519Key::generate() {
    KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        Crypto::clearErrors();
        return std::nullopt;
    }
    return adopt(key);
}

std::optional<X25519Key> X25519Key::fromPrivateBytes(Crypto::ByteView raw) {
    if (raw.size() != keyLength) return std::nullopt;
    return adopt(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
}

std::optional<Crypto::Secret> X25519Key::privateBytes() const {
    Crypto::Secret out;
    std::size_t length = Crypto::Secret::size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1 ||
        length != Crypto::Secret::size()) {
        Crypto::clearErrors();
        return std::nullopt;
    }
    return out;
}

Result<Crypto::Secret, Crypto::Error> X25519Key::agree(Crypto::ByteView peerPublic) const {
    if (peerPublic.size() != keyLength) return Crypto::Error::invalidKey;
    Key peer = peerKey(peerPublic);
    if (!peer) {
        Crypto::clearErrors();
        return Crypto::Error::invalidKey;
    }
    KeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
        Crypto::clearErrors();
        return Crypto::Error::libraryFailure;
    }
    // The library refuses a peer key here, and refuses to derive when the
    // result would be all zeros (a low-order point).
    Crypto::Secret out;
    std::size_t length = Crypto::Secret::size();
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != Crypto::Secret::size()) {
        Crypto::clearErrors();
        return Crypto::Error::invalidKey;
    }
    return out;
}

}  // namespace quorvel
