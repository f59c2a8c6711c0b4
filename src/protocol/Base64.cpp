#include "protocol/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace quorvel::Base64 {

namespace {

// OpenSSL counts in int; work in pieces well below that. Multiples of 3 bytes
// and 4 characters, so only the last piece can carry padding.
constexpr std::size_t bytesPerPiece = 3 << 20;
constexpr std::size_t charsPerPiece = bytesPerPiece / 3 * 4;

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

// EVP_DecodeBlock skips surrounding white space and treats "=" loosely, so the
// form is checked here first. Returns the number of padding characters.
std::optional<std::size_t> paddingOf(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string_view body = text.substr(0, text.size() - padding);
    if (!std::all_of(body.begin(), body.end(), inAlphabet)) return std::nullopt;
    return padding;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    // One spare character for the zero that EVP_EncodeBlock puts after each piece.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += bytesPerPiece) {
        std::size_t n = std::min(bytesPerPiece, bytes.size() - at);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            bytes.data() + at, static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    auto padding = paddingOf(text);
    if (!padding) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < text.size(); at += charsPerPiece) {
        std::size_t n = std::min(charsPerPiece, text.size() - at);
        int got = EVP_DecodeBlock(out.data() + produced,
                                  reinterpret_cast<const unsigned char*>(text.data() + at),
                                  static_cast<int>(n));
        if (got < 0) return std::nullopt;
        produced += static_cast<std::size_t>(got);
    }
    // EVP_DecodeBlock reports the zero bytes that padding stands for as data.
    out.resize(produced - *padding);
    return out;
}

}  // namespace quorvel::Base64
