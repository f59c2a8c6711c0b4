#pragma once
// One direction's AES-256-GCM cipher with its nonce counter: the handshake
// seals the static keys with it, and after the split every encrypted frame
// goes through one. Not thread-safe; the owner serialises its use.
//
// Nonce (12 bytes), counter big-endian:
//   +----+----+----+----+----+----+----+----+----+----+----+----+
//   | 00 | 00 | 00 | 00 |          n (64-bit big-endian)         |
//   +----+----+----+----+----+----+----+----+----+----+----+----+
// Sealed data: ciphertext (as long as the plaintext) followed by the 16-byte tag.

#include <array>
#include <cstdint>
#include <memory>

#include "secure/Crypto.h"
#include "secure/NoiseError.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quorvel {

class NoiseCipher {
public:
    static constexpr std::size_t overhead = 16;  // tag length in bytes
    // The cipher refuses to work once the counter reaches this value.
    static constexpr std::uint64_t counterLimit = UINT64_MAX;

    explicit NoiseCipher(std::span<const std::uint8_t, 32> key) : NoiseCipher(key, 0) {}
    // Starting at counter n: a resumed cipher, or tests of the counter limit.
    NoiseCipher(std::span<const std::uint8_t, 32> key, std::uint64_t n);

    NoiseCipher(const NoiseCipher& other);
    NoiseCipher& operator=(const NoiseCipher& other);
    NoiseCipher(NoiseCipher&&) noexcept;
    NoiseCipher& operator=(NoiseCipher&&) noexcept;
    ~NoiseCipher();

    std::uint64_t n() const { return n_; }

    // Ciphertext and tag (16 bytes longer than plaintext) in one buffer. The
    // counter advances only when output is produced.
    NoiseResult<Bytes> seal(Crypto::ByteView plaintext, Crypto::ByteView aad);
    // The same, appended to `out` (a frame header already in it, say), so a
    // whole frame is built in one buffer. On failure `out` is as it was.
    NoiseResult<std::size_t> sealAppending(Bytes& out, Crypto::ByteView plaintext,
                                           Crypto::ByteView aad);

    // The plaintext; the counter advances only when the tag verifies.
    NoiseResult<Bytes> open(Crypto::ByteView sealed, Crypto::ByteView aad);
    // The same in the caller's buffer (a frame body just received): it is
    // decrypted where it lies and handed back 16 bytes shorter, so opening
    // needs no buffer of its own. Anything decrypted is wiped on failure.
    NoiseResult<Bytes> open(Bytes&& sealed, Crypto::ByteView aad);

private:
    enum class Mode { none, sealing, opening };
    using Nonce = std::array<std::uint8_t, 12>;

    // The nonce for the current counter; wrongState when it is exhausted.
    // Advancing happens after the operation succeeded.
    NoiseResult<Nonce> nonce() const;
    bool begin(Mode mode, const Nonce& nonce, Crypto::ByteView aad);
    NoiseResult<std::size_t> sealInto(std::uint8_t* out, Crypto::ByteView plaintext,
                                      Crypto::ByteView aad);
    NoiseResult<std::size_t> openInto(std::uint8_t* out, Crypto::ByteView sealed,
                                      Crypto::ByteView aad);

    Crypto::Secret key_;
    std::uint64_t n_ = 0;
    // Kept across operations so that each frame only sets a new nonce instead
    // of expanding the key again; rebuilt lazily after a copy.
    EVP_CIPHER_CTX* ctx_ = nullptr;
    Mode mode_ = Mode::none;
};

}  // namespace quorvel
