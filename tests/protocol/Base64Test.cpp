#include "protocol/Base64.h"

#include <gtest/gtest.h>

#include <random>

using namespace quorvel;

namespace {
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(Base64Test, standardAlphabetWithPadding) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
        EXPECT_EQ(Base64::decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64Test, refusesAnythingButTheOneWellFormedSpelling) {
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg===", "Z===", "====", "=Zg=", "Zg==Zg==",
                            "Zm=v", "Zm9v\n", " Zm9v", "Zm9v ", "Zm9-", "Zm9_", "Zm9v\r\nYmFy",
                            "Zm9vYg=\x3D=", "\xC3\xA9Zm9"}) {
        EXPECT_FALSE(Base64::decode(bad)) << bad;
    }
    EXPECT_FALSE(Base64::decode(std::string_view("Zm\0v", 4)));
}

TEST(Base64Test, largeInputsCrossOpenSslsPieceSize) {
    std::mt19937 random(7);
    for (std::size_t size : {(3u << 20) - 1, 3u << 20, (3u << 20) + 1, (6u << 20) + 2}) {
        Bytes data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        std::string text = Base64::encode(data);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(Base64::decode(text), data) << size;
    }
}
