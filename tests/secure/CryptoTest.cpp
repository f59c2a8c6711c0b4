/*
 * Checks the hash, MAC, random and secret helpers, mostly by comparing hex text with known
 * digests. Hash and MAC take their input as a list of parts, and the tests show that where the
 * input is divided does not change the result. The MAC keeps a context per thread, so it is also
 * called with changing keys in a row and from several threads at once.
 */
#include "secure/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "secure/NoiseTesting.h"

using namespace quorvel;
using namespace quorvel::testing;

TEST(CryptoTest, sha256OfPartsIsTheHashOfTheirConcatenation) {
    auto abc = Crypto::sha256({bytes("abc")});
    ASSERT_TRUE(abc);
    EXPECT_EQ(hex(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty part between the others must add nothing to the hash.
    auto split = Crypto::sha256({bytes("a"), {}, bytes("bc")});
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, *abc);
}

TEST(CryptoTest, hmacSha256MatchesRfc4231) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* mac;
    } cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), unhex("4869205468657265"),  // "Hi There"
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {unhex("4a656665"), unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the hash's block size is hashed first.
        {std::vector<std::uint8_t>(131, 0xaa),
         unhex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368"
               "204b6579204669727374"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // The keys are 20, 4 and 131 bytes long and follow each other on one thread, so anything left
    // over from the previous key would spoil the next MAC.
    for (const auto& c : cases) {
        auto mac = Crypto::hmacSha256(c.key, {c.data});
        ASSERT_TRUE(mac);
        EXPECT_EQ(hex(mac->view()), c.mac);
    }
    // Parts are joined, and each call starts from its own key however the
    // previous call ended (the context is kept per thread).
    auto joined = Crypto::hmacSha256(cases[1].key, {Crypto::ByteView(cases[1].data).first(4),
                                                   Crypto::ByteView(cases[1].data).subspan(4)});
    ASSERT_TRUE(joined);
    EXPECT_EQ(hex(joined->view()), cases[1].mac);
    auto emptyKey = Crypto::hmacSha256({}, {bytes("")});
    ASSERT_TRUE(emptyKey);
    EXPECT_EQ(hex(emptyKey->view()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, threadsComputingAtOnceEachGetTheirOwnResult) {
    const char* keys[] = {"Schlüssel", "anderer", "dritter", "vierter"};
    std::vector<Crypto::Secret> expected;
    // The list is complete before a thread starts and is only read afterwards, so it needs no
    // lock.
    for (const char* k : keys) expected.push_back(*Crypto::hmacSha256(bytes(k), {bytes("Daten")}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto mac = Crypto::hmacSha256(bytes(keys[t]), {bytes("Daten")});
                if (!mac || !std::equal(mac->data(), mac->data() + 32, expected[t].data())) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(CryptoTest, randomBytesAreFilledAndDiffer) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(Crypto::randomBytes(a));
    ASSERT_TRUE(Crypto::randomBytes(b));
    // Both arrays start as zeros, so calls that report success without writing would leave them
    // equal. Two random 32-byte values practically never match.
    EXPECT_NE(a, b);
    EXPECT_TRUE(Crypto::randomBytes({}));
}

TEST(CryptoTest, secretKnowsWhenItIsAllZeros) {
    EXPECT_TRUE(Crypto::Secret().isZero());
    // Only the last byte is set, so a check that looked at fewer than all 32 bytes would wrongly
    // report zero.
    std::vector<std::uint8_t> one(32, 0);
    one[31] = 1;
    EXPECT_FALSE(Crypto::Secret(one).isZero());
    EXPECT_EQ(Crypto::text(Crypto::Error::authenticationFailure), "authenticationFailure");
}
