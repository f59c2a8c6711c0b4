#include "secure/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace quorvel::Crypto {

namespace {

// The library frees its state in an exit handler of its own. The program's
// connection threads are detached and may still be running then: one that
// still decrypts would use freed state, and one that ends afterwards leaves
// its per-thread state unfreed (a leak checker reports it). The end of the
// process frees everything anyway, so the library keeps its state until then.
[[maybe_unused]] const bool keptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::string_view text(Error error) {
    switch (error) {
    case Error::authenticationFailure: return "authenticationFailure";
    case Error::invalidKey: return "invalidKey";
    case Error::libraryFailure: return "libraryFailure";
    }
    return "libraryFailure";
}

Secret::Secret(ByteView bytes) {
    std::copy_n(bytes.begin(), std::min(bytes.size(), bytes_.size()), bytes_.begin());
}

Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool Secret::isZero() const {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
}

std::optional<Digest> sha256(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Fetched once: an implicit fetch on every init costs more than hashing 64 bytes.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        clearErrors();
        return std::nullopt;
    }
    for (auto part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            clearErrors();
            return std::nullopt;
        }
    }
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        clearErrors();
        return std::nullopt;
    }
    return out;
}

namespace {

// One HMAC-SHA-256 context per thread, set to its digest once: re-keying it
// for each call costs half of building a new one, and a handshake makes two
// dozen of these.
EVP_MAC_CTX* threadMac() {
    struct Holder {
        EVP_MAC_CTX* ctx = nullptr;
        Holder() {
            EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
            EVP_MAC_free(mac);  // the context keeps its own reference
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end()};
            if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
                EVP_MAC_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        ~Holder() { EVP_MAC_CTX_free(ctx); }
    };
    thread_local Holder holder;
    return holder.ctx;
}

}  // namespace

std::optional<Secret> hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
    EVP_MAC_CTX* ctx = threadMac();
    // A zero-length key needs a non-null pointer to count as a new key.
    static const std::uint8_t none = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), nullptr) == 1;
    for (auto part : parts) {
        if (ok && !part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    }
    Secret out;
    std::size_t length = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &length, Secret::size()) == 1 &&
         length == Secret::size();
    // The context now holds state derived from the caller's key, which would
    // outlive its owner: overwrite it with that of a key of zeros.
    static const std::uint8_t zeros[32] = {};
    if (ctx && EVP_MAC_init(ctx, zeros, sizeof zeros, nullptr) != 1) ok = false;
    if (!ok) {
        clearErrors();
        return std::nullopt;
    }
    return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return true;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
    clearErrors();
    return false;
}

void clearErrors() { ERR_clear_error(); }

}  // namespace quorvel::Crypto
