/*
 * Tests an AES-256-GCM cipher that derives its nonce from a running counter, against a reference
 * made with direct OpenSSL calls and with pairs of ciphers sharing one key. A successful seal or
 * open moves the counter on by one and a failed one leaves it, so sender and receiver stay in step
 * only if frames are opened in the order they were sealed. The kept library context gets special
 * attention: it must not carry a nonce, key or direction over from earlier work. Further tests
 * cover the counter limit, copies and moves, and work done directly in the caller's buffer.
 */
#include "secure/NoiseCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "secure/NoiseTesting.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The bytes run from 0xA0 to 0xBF and all differ, so a key loaded in the wrong order would show in
// the output.
const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}();

// The 5-byte frame header the connection uses as associated data.
const std::vector<std::uint8_t> header = {0x02, 0x00, 0x00, 0x04, 0x00};

// AES-256-GCM straight from the library with an explicit 12-byte nonce: the
// reference the cipher's output must equal byte for byte.
Bytes referenceSeal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> plaintext) {
    // A new context for each call keeps the reference free of earlier state, and the pointer frees
    // it on return.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_EQ(nonce.size(), 12u);
    // GCM ciphertext is as long as its plaintext; the extra 16 bytes take the tag.
    Bytes out(plaintext.size() + 16);
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    // Without an output buffer the input counts as associated data: it is authenticated but not
    // encrypted. It has to come before the plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                static_cast<int>(plaintext.size())), 1);
    // For GCM this writes no further bytes but completes the tag, which can be fetched only
    // afterwards.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()), 1);
    return out;
}

// A refused seal marks the test as failed and yields empty bytes, so the caller carries on to its
// own comparison.
Bytes sealed(NoiseCipher& cipher, std::span<const std::uint8_t> plaintext,
             std::span<const std::uint8_t> aad = header) {
    auto result = cipher.seal(plaintext, aad);
    EXPECT_TRUE(result.ok()) << result.error().text();
    return result ? result.value() : Bytes{};
}

}  // namespace

TEST(NoiseCipherTest, nonceIsFourZeroBytesThenTheCounterBigEndian) {
    struct Case {
        std::uint64_t n;
        const char* nonce;
    } cases[] = {
        {0, "000000000000000000000000"},
        {1, "000000000000000000000001"},
        {0x0102030405060708, "000000000102030405060708"},
        {UINT64_MAX - 1, "00000000fffffffffffffffe"},
    };
    auto plaintext = bytes("Bildschirm");
    for (const auto& c : cases) {
        // Starting at a chosen counter reaches the high values directly. The third case has eight
        // different bytes and so reveals a wrong byte order, which 0 could not.
        NoiseCipher cipher(key, c.n);
        EXPECT_EQ(hex(sealed(cipher, plaintext)), hex(referenceSeal(unhex(c.nonce), header, plaintext)))
            << "n = " << c.n;
        EXPECT_EQ(cipher.n(), c.n + 1);
    }
}

TEST(NoiseCipherTest, consecutiveSealsUseConsecutiveNonces) {
    // The kept library context must pick up each new nonce; a stale one
    // would repeat the first ciphertext.
    NoiseCipher cipher(key);
    auto plaintext = bytes("gleich");
    for (std::uint8_t n = 0; n < 3; ++n) {
        std::vector<std::uint8_t> nonce(12, 0);
        // The counter is big-endian at the end of the nonce, so small values need only the last
        // byte.
        nonce[11] = n;
        EXPECT_EQ(hex(sealed(cipher, plaintext)), hex(referenceSeal(nonce, header, plaintext)));
    }
}

TEST(NoiseCipherTest, sealAddsTheTagAndOpenReturnsThePlaintext) {
    // The sizes include an empty message, both sides of the 16-byte AES block, and 65539, which a
    // 16-bit length would cut down to 3.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 65539u}) {
        Bytes plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
        NoiseCipher tx(key), rx(key);
        Bytes box = sealed(tx, plaintext);
        EXPECT_EQ(box.size(), size + NoiseCipher::overhead);
        auto opened = rx.open(box, header);
        ASSERT_TRUE(opened.ok()) << size << ": " << opened.error().text();
        EXPECT_EQ(opened.value(), plaintext);
        EXPECT_EQ(tx.n(), 1u);
        EXPECT_EQ(rx.n(), 1u);
    }
}

TEST(NoiseCipherTest, failedOpenLeavesTheCounterAndTheNextFrameStillOpens) {
    NoiseCipher tx(key);
    // The first frame is sealed at counter 0 and the second at counter 1, which is why the second
    // cannot be opened before the first.
    Bytes first = sealed(tx, bytes("erstes"));
    Bytes second = sealed(tx, bytes("zweites"));

    // Takes its argument by value, so the genuine frame stays intact for the later opens.
    auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    // Differs from the usual header in its first byte only, which is enough to break
    // authentication.
    const std::vector<std::uint8_t> otherHeader = {0x01, 0x00, 0x00, 0x04, 0x00};
    // Fifteen bytes cannot even hold a tag and are a bad message. Sixteen are a tag with an empty
    // ciphertext, so they get as far as authentication and fail there.
    struct Case {
        const char* what;
        Bytes input;
        std::vector<std::uint8_t> aad;
        NoiseError error;
    } cases[] = {
        {"15 bytes", Bytes(15, 0), header, NoiseFailure::badMessage},
        {"16 wrong bytes", Bytes(16, 0), header, Crypto::Error::authenticationFailure},
        {"ciphertext byte changed", flipped(first, 0), header, Crypto::Error::authenticationFailure},
        {"tag byte changed", flipped(first, first.size() - 1), header,
         Crypto::Error::authenticationFailure},
        {"other header", first, otherHeader, Crypto::Error::authenticationFailure},
        {"frame out of order", second, header, Crypto::Error::authenticationFailure},
    };
    // One receiver goes through all the cases, so a counter moved by any of them would keep the
    // genuine first frame below from opening.
    NoiseCipher rx(key);
    for (const auto& c : cases) {
        auto opened = rx.open(c.input, c.aad);
        ASSERT_FALSE(opened.ok()) << c.what;
        EXPECT_EQ(opened.error(), c.error) << c.what << ": " << opened.error().text();
        EXPECT_EQ(rx.n(), 0u) << c.what;
    }
    ASSERT_TRUE(rx.open(first, header).ok());
    ASSERT_TRUE(rx.open(second, header).ok());
    // A replayed frame no longer matches the counter.
    auto replayed = rx.open(first, header);
    // The frame was sealed at counter 0, but the receiver has reached 2.
    ASSERT_FALSE(replayed.ok());
    EXPECT_EQ(replayed.error(), NoiseError(Crypto::Error::authenticationFailure));
    EXPECT_EQ(rx.n(), 2u);
}

TEST(NoiseCipherTest, refusesToWorkAtTheCounterLimit) {
    // Starting one below the limit leaves exactly one operation to each cipher.
    NoiseCipher tx(key, UINT64_MAX - 1), rx(key, UINT64_MAX - 1);
    Bytes last = sealed(tx, bytes("letztes"));
    EXPECT_EQ(tx.n(), UINT64_MAX);
    ASSERT_TRUE(rx.open(last, header).ok());
    EXPECT_EQ(rx.n(), UINT64_MAX);

    // Going on would wrap the counter to 0 and use nonces a second time under the same key, which
    // GCM does not tolerate, so the cipher refuses.
    auto seal = tx.seal(bytes("zuviel"), header);
    ASSERT_FALSE(seal.ok());
    EXPECT_EQ(seal.error(), NoiseError(NoiseFailure::wrongState));
    auto open = rx.open(Bytes(32, 0), header);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), NoiseError(NoiseFailure::wrongState));
    // The length check comes first.
    auto shortOpen = rx.open(Bytes(15, 0), header);
    ASSERT_FALSE(shortOpen.ok());
    EXPECT_EQ(shortOpen.error(), NoiseError(NoiseFailure::badMessage));
    EXPECT_EQ(tx.n(), UINT64_MAX);
    EXPECT_EQ(rx.n(), UINT64_MAX);
}

TEST(NoiseCipherTest, oneCipherAlternatingBetweenSealAndOpenStaysCorrect) {
    // The library context is kept per cipher; switching direction must not
    // carry a stale key schedule or direction into the next operation.
    NoiseCipher peer(key, 1);
    Bytes fromPeer = sealed(peer, bytes("vom anderen"));

    NoiseCipher both(key);
    Bytes mine = sealed(both, bytes("eins"));
    auto opened = both.open(fromPeer, header);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened.value(), bytesOf("vom anderen"));
    // Both directions draw on one counter: seal at 0, open at 1, and this seal at 2, as the fresh
    // ciphers confirm.
    Bytes third = sealed(both, bytes("drei"));

    NoiseCipher fresh0(key, 0), fresh2(key, 2);
    EXPECT_EQ(mine, sealed(fresh0, bytes("eins")));
    EXPECT_EQ(third, sealed(fresh2, bytes("drei")));
}

TEST(NoiseCipherTest, copiesAndMovesCarryOnIndependently) {
    NoiseCipher original(key);
    sealed(original, bytes("warm"));  // the original has a live library context now
    // The copy takes over counter 1, and from then on each cipher counts for itself.
    NoiseCipher copy = original;
    Bytes fromCopy = sealed(copy, bytes("gleich"));
    Bytes fromOriginal = sealed(original, bytes("gleich"));
    EXPECT_EQ(fromCopy, fromOriginal);  // same key, same counter
    EXPECT_EQ(copy.n(), 2u);

    NoiseCipher moved = std::move(copy);
    EXPECT_EQ(moved.n(), 2u);
    NoiseCipher other(key, 2);
    EXPECT_EQ(sealed(moved, bytes("weiter")), sealed(other, bytes("weiter")));

    NoiseCipher assigned(std::array<std::uint8_t, 32>{});
    // Gives the target a context in use under another key before it is overwritten.
    sealed(assigned, bytes("alter Schlüssel"));
    assigned = original;  // must drop the context of the old key
    // The original has sealed twice, so the assigned cipher must continue at counter 2.
    NoiseCipher reference(key, 2);
    EXPECT_EQ(sealed(assigned, bytes("neu")), sealed(reference, bytes("neu")));
}

TEST(NoiseCipherTest, aFrameIsSealedBehindItsHeaderAndOpenedWhereItLies) {
    NoiseCipher tx(key), reference(key), rx(key);
    auto payload = bytes("ein ganzer Rahmen");
    // The frame begins as a copy of the header, and sealing must add to it without touching those
    // five bytes.
    Bytes frame = header;
    auto appended = tx.sealAppending(frame, payload, header);
    ASSERT_TRUE(appended.ok());
    // The result counts only what was appended: 17 bytes of text plus the 16-byte tag make 33.
    EXPECT_EQ(appended.value(), payload.size() + NoiseCipher::overhead);
    Bytes expected = header;
    Bytes body = sealed(reference, payload);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(frame, expected);

    // The received body is opened where it lies.
    Bytes received(frame.begin() + 5, frame.end());
    // Remembered before the move, to compare with the address of the plaintext afterwards.
    const std::uint8_t* where = received.data();
    auto opened = rx.open(std::move(received), header);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), bytesOf("ein ganzer Rahmen"));
    // The same address shows that the plaintext took over the received buffer instead of a new
    // one.
    EXPECT_EQ(opened.value().data(), where);

    Bytes tampered(frame.begin() + 5, frame.end());
    tampered[0] ^= 0x80;
    // The receiver above already stands at 1, so a new cipher is needed for the altered body to be
    // tried at the counter it was sealed with.
    NoiseCipher again(key);
    auto failed = again.open(std::move(tampered), header);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), NoiseError(Crypto::Error::authenticationFailure));
    EXPECT_EQ(again.n(), 0u);

    // At the counter limit the frame stays as it was.
    NoiseCipher exhausted(key, NoiseCipher::counterLimit);
    Bytes untouched = header;
    auto refused = exhausted.sealAppending(untouched, payload, header);
    ASSERT_FALSE(refused.ok());
    // A refused seal must not leave part of a body behind the header, since the caller still owns
    // this buffer.
    EXPECT_EQ(untouched, header);
}
