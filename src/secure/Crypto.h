#pragma once
// The few primitives of the cryptography library (OpenSSL 3) that the secure
// channel, the trust store and pairing need, behind one small seam: SHA-256,
// HMAC-SHA-256, secure random bytes, and the library's own failures as values.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::Crypto {

using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Failures that come from the cryptography library itself.
enum class Error {
    authenticationFailure,  // an AEAD tag did not verify
    invalidKey,             // the library refused a key (malformed, or one that agrees to zero)
    libraryFailure,         // anything else the library reported (allocation, provider)
};

// "authenticationFailure", "invalidKey", "libraryFailure".
std::string_view text(Error error);

// 32 secret bytes (keys, chaining keys, agreement results), wiped when they go.
class Secret {
public:
    Secret() = default;
    explicit Secret(ByteView bytes);  // takes the first 32 bytes; zero-filled if fewer
    Secret(const Secret& other) = default;
    Secret& operator=(const Secret& other) = default;
    ~Secret();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return 32; }
    ByteView view() const { return bytes_; }
    bool isZero() const;  // constant time

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// SHA-256 over the concatenation of parts; none only if the library fails.
std::optional<Digest> sha256(std::initializer_list<ByteView> parts);

// HMAC-SHA-256 of the concatenation of parts, keyed with key.
std::optional<Secret> hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

// Fills out from the library's secure generator; false if it could not.
bool randomBytes(std::span<std::uint8_t> out);

// Drops whatever the library queued on this thread's error stack, so a
// handled failure does not surface later in someone else's error check.
void clearErrors();

}  // namespace quorvel::Crypto
