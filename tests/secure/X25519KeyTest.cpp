/*
 * Checks X25519 keys by known answers, by a round trip through the private bytes and by input that
 * is not 32 bytes long. Building a key from bad bytes gives an empty result, while a bad agreement
 * returns an error code.
 */
#include "secure/X25519Key.h"

#include <gtest/gtest.h>

#include "secure/NoiseTesting.h"

using namespace quorvel;
using namespace quorvel::testing;

// RFC 7748, section 6.1: both public keys and the raw shared secret.
TEST(X25519KeyTest, matchesRfc7748) {
    X25519Key alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    X25519Key bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto ab = alice.agree(bob.publicKey());
    auto ba = bob.agree(alice.publicKey());
    // Stops here on failure, since value() below needs both agreements.
    ASSERT_TRUE(ab.ok() && ba.ok());
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hex(ab.value().view()), shared);
    EXPECT_EQ(hex(ba.value().view()), shared);
}

TEST(X25519KeyTest, privateBytesGiveTheSameKeyBack) {
    X25519Key key = freshKey();
    auto raw = key.privateBytes();
    ASSERT_TRUE(raw);
    auto again = X25519Key::fromPrivateBytes(raw->view());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), key.publicKey());
    // Two fresh keys must differ; a generator stuck on one value would pass the checks above.
    EXPECT_NE(freshKey().publicKey(), key.publicKey());
}

TEST(X25519KeyTest, refusesKeysOfTheWrongLength) {
    // One byte below and one above the 32 that X25519 takes.
    EXPECT_FALSE(X25519Key::fromPrivateBytes(std::vector<std::uint8_t>(31, 1)));
    EXPECT_FALSE(X25519Key::fromPrivateBytes(std::vector<std::uint8_t>(33, 1)));
    auto agreed = freshKey().agree(std::vector<std::uint8_t>(31, 9));
    ASSERT_FALSE(agreed.ok());
    EXPECT_EQ(agreed.error(), Crypto::Error::invalidKey);
}
