/*
 * Seals and opens messages with AES-256-GCM, taking each nonce from a counter that moves on only
 * after a success. The seal and open calls size the buffers and hand over to sealInto and
 * openInto, which work on raw memory. Those two get the nonce, let begin set up the context and
 * feed it the additional data, then run the message through and produce or check the tag. The
 * context and mode_ live on between calls: mode_ says which direction the context is keyed for,
 * and none forces a full key set-up.
 */
#include "secure/NoiseCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace quorvel {

namespace {

// The library counts lengths in int; longer inputs go through in pieces.
constexpr std::size_t maxChunk = std::size_t{1} << 30;

// Null when the fetch failed, and then null for the rest of the process, since the static is
// initialised once; begin turns that into a failure.
const EVP_CIPHER* aes256gcm() {
    // Fetched once: an implicit fetch on every key set-up costs more than a small frame.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

}  // namespace

NoiseCipher::NoiseCipher(std::span<const std::uint8_t, 32> key, std::uint64_t n)
    : key_(key), n_(n) {}

// Both objects now stand at the same key and counter, so only one of them may go on sealing: GCM
// must not use a nonce twice under one key.
NoiseCipher::NoiseCipher(const NoiseCipher& other) : key_(other.key_), n_(other.n_) {}

NoiseCipher& NoiseCipher::operator=(const NoiseCipher& other) {
    if (this != &other) {
        key_ = other.key_;
        n_ = other.n_;
        mode_ = Mode::none;  // the kept context belongs to the old key
    }
    return *this;
}

NoiseCipher::NoiseCipher(NoiseCipher&& other) noexcept
    : key_(other.key_), n_(other.n_), ctx_(std::exchange(other.ctx_, nullptr)),
      mode_(std::exchange(other.mode_, Mode::none)) {}

NoiseCipher& NoiseCipher::operator=(NoiseCipher&& other) noexcept {
    // Moving onto itself would free the context and then take the dangling pointer back.
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        key_ = other.key_;
        n_ = other.n_;
        ctx_ = std::exchange(other.ctx_, nullptr);
        mode_ = std::exchange(other.mode_, Mode::none);
    }
    return *this;
}

// Freeing the context also wipes the expanded key inside the library.
NoiseCipher::~NoiseCipher() { EVP_CIPHER_CTX_free(ctx_); }

NoiseResult<NoiseCipher::Nonce> NoiseCipher::nonce() const {
    // The last counter value used is one below the limit, so n_ never wraps to 0 and repeats
    // nonces.
    if (n_ == counterLimit) return NoiseFailure::wrongState;
    Nonce nonce{};
    // For n_ = 258 (0x0102), i = 6 shifts by 8 and puts 1 in byte 10, and i = 7 puts 2 in byte 11.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n_ >> (56 - 8 * i));
    return nonce;
}

// Alternating between sealing and opening expands the key at each change, because the context is
// keyed for one direction at a time.
bool NoiseCipher::begin(Mode mode, const Nonce& nonce, Crypto::ByteView aad) {
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || !aes256gcm()) return false;
    int enc = mode == Mode::sealing ? 1 : 0;
    // The key schedule stays in the context; later operations only set the nonce.
    bool ok = mode_ == mode
                  ? EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), enc, nullptr) == 1
                  : EVP_CipherInit_ex2(ctx_, aes256gcm(), key_.data(), nonce.data(), enc,
                                       nullptr) == 1;
    mode_ = ok ? mode : Mode::none;
    int length = 0;
    for (std::size_t done = 0; ok && done < aad.size(); done += maxChunk) {
        int chunk = static_cast<int>(std::min(maxChunk, aad.size() - done));
        // With a null output pointer the library takes the input as additional data; GCM needs all
        // of it before the first byte of the message.
        ok = EVP_CipherUpdate(ctx_, nullptr, &length, aad.data() + done, chunk) == 1;
    }
    return ok;
}

NoiseResult<std::size_t> NoiseCipher::sealInto(std::uint8_t* out, Crypto::ByteView plaintext,
                                               Crypto::ByteView aad) {
    auto nonce = this->nonce();
    if (!nonce) return nonce.error();
    bool ok = begin(Mode::sealing, nonce.value(), aad);
    int length = 0;
    // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one skips the loop and yields
    // just a tag.
    for (std::size_t done = 0; ok && done < plaintext.size(); done += maxChunk) {
        int chunk = static_cast<int>(std::min(maxChunk, plaintext.size() - done));
        ok = EVP_EncryptUpdate(ctx_, out + done, &length, plaintext.data() + done, chunk) == 1;
    }
    std::uint8_t* tag = out + plaintext.size();
    // GCM holds no bytes back, so the final call writes nothing at tag and the place is free for
    // the tag itself.
    ok = ok && EVP_EncryptFinal_ex(ctx_, tag, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, overhead, tag) == 1;
    if (!ok) {
        mode_ = Mode::none;
        Crypto::clearErrors();
        return Crypto::Error::libraryFailure;
    }
    ++n_;
    return plaintext.size() + overhead;
}

NoiseResult<std::size_t> NoiseCipher::openInto(std::uint8_t* out, Crypto::ByteView sealed,
                                               Crypto::ByteView aad) {
    if (sealed.size() < overhead) return NoiseFailure::badMessage;
    auto nonce = this->nonce();
    if (!nonce) return nonce.error();
    // Cannot wrap below zero, thanks to the length check above.
    std::size_t size = sealed.size() - overhead;
    if (!begin(Mode::opening, nonce.value(), aad)) {
        mode_ = Mode::none;
        Crypto::clearErrors();
        return Crypto::Error::libraryFailure;
    }
    bool ok = true;
    int length = 0;
    for (std::size_t done = 0; ok && done < size; done += maxChunk) {
        int chunk = static_cast<int>(std::min(maxChunk, size - done));
        ok = EVP_DecryptUpdate(ctx_, out + done, &length, sealed.data() + done, chunk) == 1;
    }
    // The tag is copied into the context before the final check, so decrypting
    // in place (out == sealed) never overwrites it first.
    void* tag = const_cast<std::uint8_t*>(sealed.data() + size);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, overhead, tag) == 1;
    bool verified = ok && EVP_DecryptFinal_ex(ctx_, out + size, &length) == 1;
    if (!verified) {
        // Unauthenticated plaintext must not outlive the failed check.
        OPENSSL_cleanse(out, size);
        Crypto::clearErrors();
        // A wrong tag leaves the key schedule usable, and the unchanged counter lets the genuine
        // message still open; only a library failure calls for a new key set-up.
        if (!ok) mode_ = Mode::none;
        return ok ? Crypto::Error::authenticationFailure : Crypto::Error::libraryFailure;
    }
    ++n_;
    return size;
}

NoiseResult<Bytes> NoiseCipher::seal(Crypto::ByteView plaintext, Crypto::ByteView aad) {
    Bytes out;
    auto sealed = sealAppending(out, plaintext, aad);
    if (!sealed) return sealed.error();
    return out;
}

// Growing out may move its storage, so plaintext and aad must not point into it.
NoiseResult<std::size_t> NoiseCipher::sealAppending(Bytes& out, Crypto::ByteView plaintext,
                                                    Crypto::ByteView aad) {
    std::size_t start = out.size();
    out.resize(start + plaintext.size() + overhead);
    auto sealed = sealInto(out.data() + start, plaintext, aad);
    if (!sealed) out.resize(start);
    return sealed;
}

NoiseResult<Bytes> NoiseCipher::open(Crypto::ByteView sealed, Crypto::ByteView aad) {
    if (sealed.size() < overhead) return NoiseFailure::badMessage;
    Bytes out(sealed.size() - overhead);
    auto opened = openInto(out.data(), sealed, aad);
    if (!opened) return opened.error();
    return out;
}

NoiseResult<Bytes> NoiseCipher::open(Bytes&& sealed, Crypto::ByteView aad) {
    // The caller's buffer is given up even on failure. A sealed body of 100 bytes comes back as
    // 84.
    Bytes buffer = std::move(sealed);
    auto opened = openInto(buffer.data(), buffer, aad);
    if (!opened) return opened.error();
    buffer.resize(opened.value());
    return buffer;
}

}  // namespace quorvel
