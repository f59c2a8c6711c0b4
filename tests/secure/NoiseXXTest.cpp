/*
 * Drives two NoiseXX objects against each other in memory, with no sockets, and checks the bytes,
 * errors and ciphers that come out. A handshake is three messages, written by the initiator, the
 * responder and the initiator again, and each must be read by the other side before the next step.
 * The tests go from a full run against fixed expected bytes to messages that are cut, altered or
 * out of turn. Most use Sides for a pair with fresh keys, and ok and errorOf to unwrap results.
 */
#include "secure/NoiseXX.h"

#include <gtest/gtest.h>

#include <functional>

#include "secure/NoiseTesting.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Unwraps a result that should have succeeded. The streamed text is evaluated only when the
// expectation fails, so error() is not asked of a successful result. After a failure the caller
// goes on with empty bytes.
Bytes ok(NoiseResult<Bytes> result, const char* what = "") {
    EXPECT_TRUE(result.ok()) << what << ": " << result.error().text();
    return result ? std::move(result).value() : Bytes{};
}

// Unwraps a result that should have failed. If it succeeded, EXPECT_FALSE has already failed the
// test, so the badMessage returned then cannot make a case that expects badMessage pass.
NoiseError errorOf(const NoiseResult<Bytes>& result) {
    EXPECT_FALSE(result.ok());
    return result ? NoiseError(NoiseFailure::badMessage) : result.error();
}

// Two sides with fresh keys and the connection's prologue.
struct Sides {
    // The keys are declared before the two sides because members are initialized in declaration
    // order and the sides are built from them.
    X25519Key initiatorKey = freshKey();
    X25519Key responderKey = freshKey();
    NoiseXX initiator{true, initiatorKey, bytes(prologue)};
    NoiseXX responder{false, responderKey, bytes(prologue)};

    // These three advance the side that writes, so each is good for one call per Sides, in the
    // order 1, 2, 3 and with the reads of run() in between.
    Bytes message1() { return ok(initiator.write(), "write 1"); }
    Bytes message2() { return ok(responder.write(), "write 2"); }
    Bytes message3() { return ok(initiator.write(), "write 3"); }
    void run() {
        ok(responder.read(message1()), "read 1");
        ok(initiator.read(message2()), "read 2");
        ok(responder.read(message3()), "read 3");
    }
};

}  // namespace

// The published test vector for this protocol name (cacophony): fixed keys,
// prologue "John Galt", payloads in every message, and three transport
// messages with empty associated data after the split.
TEST(NoiseXXTest, matchesThePublishedTestVector) {
    // Both ephemeral keys are injected as the last argument. With random ones the messages could
    // not be compared with fixed bytes.
    NoiseXX initiator(true, keyFromHex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
                      unhex("4a6f686e2047616c74"),
                      keyFromHex("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
    NoiseXX responder(false, keyFromHex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
                      unhex("4a6f686e2047616c74"),
                      keyFromHex("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
    struct Message {
        const char* payload;
        const char* ciphertext;
    } handshake[] = {
        {"4c756477696720766f6e204d69736573",
         "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
        {"4d757272617920526f746862617264",
         "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843757117acceb05bd7a45733bc22015c97"
         "a9d0cbaf41b80446d5988ff5127235d76b79eade70f473d6a4ef521fdcbeda5340d01e028ba793fc059f2724a83af05f"
         "12dda0448a7621a926b379a92477fd"},
        {"462e20412e20486179656b",
         "c90f1cf77eba4e50edb038991565e36c9758943a989229b6051244dc4fbecb6946744b401af2ee1a5881b65fbb87fd07"
         "cb6a328ececc9ce6ce84c399dc332d4fd521fa4bb7f467ce909395"},
    };
    // Messages 1 and 3 (i = 0 and 2) go from initiator to responder, message 2 the other way. The
    // lengths grow with what is sealed: message 1 is 32 + 16 = 48 bytes with its payload in plain,
    // message 2 is 32 + 48 + 15 + 16 = 111, message 3 is 48 + 11 + 16 = 75.
    for (int i = 0; i < 3; ++i) {
        NoiseXX& writer = i % 2 == 0 ? initiator : responder;
        NoiseXX& reader = i % 2 == 0 ? responder : initiator;
        Bytes message = ok(writer.write(unhex(handshake[i].payload)), "write");
        EXPECT_EQ(hex(message), handshake[i].ciphertext) << "message " << i + 1;
        EXPECT_EQ(hex(ok(reader.read(message), "read")), handshake[i].payload) << "message " << i + 1;
    }
    const char* hash = "1b7aefb1125762aa21a252890d00af54519638b76437444538f9a52f21e2e0dc";
    // The hash covers the whole handshake, so it is compared only after message 3 has been
    // processed on both sides.
    EXPECT_EQ(hex(initiator.h()), hash);
    EXPECT_EQ(hex(responder.h()), hash);

    // One side's sending cipher pairs with the other side's receiving cipher; the loop below picks
    // the pair by direction.
    auto i = initiator.split();
    auto r = responder.split();
    ASSERT_TRUE(i.ok() && r.ok());
    // The vector's transport messages alternate, the responder first.
    struct Transport {
        bool fromInitiator;
        const char* payload;
        const char* ciphertext;
    } transport[] = {
        {false, "4361726c204d656e676572", "bc3fa77f6aca3e8466d7dc6bea10013e88a6a29add5132b461806c"},
        {true, "4a65616e2d426170746973746520536179",
         "250b01074cdfe0df2ecf8ccbf1737b15a2ddb5b52fd9a396604e9c793cee3b3bb9"},
        {false, "457567656e2042f6686d20766f6e2042617765726b",
         "449d4d433b3cdc3d02bf6fc881774b9df54366ebcffb9689bb13f14709822cd7ef42bcdb4d"},
    };
    for (const auto& t : transport) {
        // References, not copies: each cipher counts its messages. The responder seals the first
        // and third message, so the third must use counter 1, while the initiator's message
        // between them uses counter 0 of its own cipher.
        NoiseCipher& tx = t.fromInitiator ? i.value().sending : r.value().sending;
        NoiseCipher& rx = t.fromInitiator ? r.value().receiving : i.value().receiving;
        // Sealing adds a 16-byte tag, so the first payload of 11 bytes becomes 27.
        Bytes box = ok(tx.seal(unhex(t.payload), {}), "seal");
        EXPECT_EQ(hex(box), t.ciphertext);
        EXPECT_EQ(hex(ok(rx.open(box, {}), "open")), t.payload);
    }
}

TEST(NoiseXXTest, twoSidesFinishWithTheSameHashEachOthersKeysAndMatchingCiphers) {
    Sides sides;
    Bytes m1 = sides.message1();
    // With empty payloads message 1 is just the 32-byte ephemeral key. Message 2 is 32 + 48
    // (static key and tag) + 16 (payload tag) = 96, and message 3 is 48 + 16 = 64.
    EXPECT_EQ(m1.size(), 32u);
    EXPECT_TRUE(ok(sides.responder.read(m1)).empty());
    Bytes m2 = sides.message2();
    EXPECT_EQ(m2.size(), 96u);
    EXPECT_TRUE(ok(sides.initiator.read(m2)).empty());
    Bytes m3 = sides.message3();
    EXPECT_EQ(m3.size(), 64u);
    // The initiator is done as soon as it has written message 3; the responder is done only after
    // reading it.
    EXPECT_TRUE(sides.initiator.finished());
    EXPECT_FALSE(sides.responder.finished());
    EXPECT_TRUE(ok(sides.responder.read(m3)).empty());
    EXPECT_TRUE(sides.responder.finished());

    EXPECT_EQ(sides.initiator.h(), sides.responder.h());
    EXPECT_EQ(sides.initiator.remoteStatic(), sides.responderKey.publicKey());
    EXPECT_EQ(sides.responder.remoteStatic(), sides.initiatorKey.publicKey());

    auto i = sides.initiator.split();
    auto r = sides.responder.split();
    ASSERT_TRUE(i.ok() && r.ok());
    // Used as associated data: it is not part of the sealed output, but seal and open must be
    // given the same bytes.
    const Bytes header = {0x01, 0x00, 0x00, 0x00, 0x0b};
    // Several rounds show that the counters on both sides advance together; a single round would
    // only test counter 0.
    for (int round = 0; round < 3; ++round) {
        Bytes up = ok(i.value().sending.seal(bytes("hallo Empf"), header));
        EXPECT_EQ(ok(r.value().receiving.open(up, header)), bytesOf("hallo Empf"));
        Bytes down = ok(r.value().sending.seal(bytes("hallo Send"), header));
        EXPECT_EQ(ok(i.value().receiving.open(down, header)), bytesOf("hallo Send"));
    }
    // Each direction has its own key: a side cannot open its own output.
    NoiseCipher ownSending = i.value().sending;
    // After three rounds the initiator has sealed three messages and opened three, so both copies
    // stand at the same counter. The key is then the only difference left to make the open fail.
    NoiseCipher ownReceiving = i.value().receiving;
    Bytes mine = ok(ownSending.seal(bytes("x"), header));
    EXPECT_EQ(errorOf(ownReceiving.open(mine, header)), NoiseError(Crypto::Error::authenticationFailure));
}

// Each case brings a fresh pair to some point and then does the one thing that is not due there.
// The last call's result is what counts.
TEST(NoiseXXTest, operationsOutOfTurnFailWithWrongState) {
    struct Case {
        const char* what;
        std::function<NoiseResult<Bytes>(Sides&)> act;
    } cases[] = {
        {"responder writes first", [](Sides& s) { return s.responder.write(); }},
        {"initiator reads first", [](Sides& s) { return s.initiator.read(Bytes(96, 1)); }},
        {"initiator writes twice",
         [](Sides& s) {
             s.message1();
             return s.initiator.write();
         }},
        {"responder reads twice",
         [](Sides& s) {
             ok(s.responder.read(s.message1()));
             return s.responder.read(Bytes(64, 1));
         }},
        {"initiator writes after finishing",
         [](Sides& s) {
             s.run();
             return s.initiator.write();
         }},
        {"responder reads after finishing",
         [](Sides& s) {
             s.run();
             return s.responder.read(Bytes(64, 1));
         }},
    };
    for (const auto& c : cases) {
        Sides sides;
        // The exact error matters: filler bytes that were actually processed would give badMessage
        // or an authentication failure instead of wrongState.
        EXPECT_EQ(errorOf(c.act(sides)), NoiseError(NoiseFailure::wrongState)) << c.what;
    }
}

// Asks for the transport ciphers at three points: before any message, after two, and after all
// three. The refused early calls must not disturb the handshake, which goes on with the same
// objects and has to finish.
TEST(NoiseXXTest, splitOnlyOnceFinished) {
    Sides sides;
    EXPECT_FALSE(sides.initiator.split().ok());
    ok(sides.responder.read(sides.message1()));
    Bytes m2 = sides.message2();
    // One read and one write make two steps; the third, reading message 3, is still due.
    EXPECT_EQ(sides.responder.step(), 2);
    auto early = sides.responder.split();
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), NoiseError(NoiseFailure::wrongState));
    ok(sides.initiator.read(m2));
    ok(sides.responder.read(sides.message3()));
    EXPECT_TRUE(sides.initiator.split().ok());
    EXPECT_TRUE(sides.responder.split().ok());
}

// The cut points lie one byte before the end of each part: 31 = 32 - 1, 79 = 32 + 48 - 1 and 95 =
// 96 - 1 in message 2, 47 = 48 - 1 and 63 = 64 - 1 in message 3. A limit that is off by one shows
// up here.
TEST(NoiseXXTest, shortMessagesFailWithBadMessage) {
    // Each case cuts one genuine message down to `keep` bytes.
    struct Case {
        int message;
        std::size_t keep;
    } cases[] = {
        {1, 0},  {1, 31},          // no full ephemeral key
        {2, 31},                   // no full ephemeral key
        {2, 79},                   // sealed static key one byte short
        {2, 95},                   // payload tag one byte short
        {3, 47},                   // sealed static key one byte short
        {3, 63},                   // payload tag one byte short
    };
    for (const auto& c : cases) {
        Sides sides;
        Bytes m1 = sides.message1();
        // Starts as a success, so a case that assigned nothing would fail in errorOf.
        NoiseResult<Bytes> result = Bytes{};
        if (c.message == 1) {
            result = sides.responder.read(Crypto::ByteView(m1).first(c.keep));
        } else {
            ok(sides.responder.read(m1));
            Bytes m2 = sides.message2();
            if (c.message == 2) {
                result = sides.initiator.read(Crypto::ByteView(m2).first(c.keep));
            } else {
                ok(sides.initiator.read(m2));
                // The temporary message 3 lives until the end of this statement, so the view into
                // it holds for the whole read.
                result = sides.responder.read(Crypto::ByteView(sides.message3()).first(c.keep));
            }
        }
        EXPECT_EQ(errorOf(result), NoiseError(NoiseFailure::badMessage))
            << "message " << c.message << " cut to " << c.keep;
    }
}

// No key has been agreed when message 1 is written, so its payload travels unsealed and without a
// tag: 1 extra byte gives 33 bytes in all, 8 give 40.
TEST(NoiseXXTest, plainBytesAfterTheFirstKeyAreThePayloadOfMessage1) {
    for (std::size_t extra : {1u, 8u}) {
        Sides sides;
        Bytes payload(extra);
        for (std::size_t i = 0; i < extra; ++i) payload[i] = static_cast<std::uint8_t>(0xC0 + i);
        Bytes m1 = ok(sides.initiator.write(payload));
        EXPECT_EQ(m1.size(), 32 + extra);
        EXPECT_EQ(ok(sides.responder.read(m1)), payload);
        // The payload was hashed on both sides, so the handshake goes on.
        ok(sides.initiator.read(sides.message2()), "read 2");
        ok(sides.responder.read(sides.message3()), "read 3");
        EXPECT_EQ(sides.initiator.h(), sides.responder.h());
    }
}

// Message 1 carries nothing sealed, so the responder reads it despite the other prologue. The
// prologue is mixed into the hash that authenticates sealed parts, and the first of those is the
// static key in message 2.
TEST(NoiseXXTest, oneByteOfPrologueDifferenceFailsOnTheSealedStaticKey) {
    X25519Key a = freshKey(), b = freshKey();
    NoiseXX initiator(true, a, bytes("Quorvel/2"));
    NoiseXX responder(false, b, bytes("Quorvel/3"));
    ok(responder.read(ok(initiator.write())));
    EXPECT_EQ(errorOf(initiator.read(ok(responder.write()))),
              NoiseError(Crypto::Error::authenticationFailure));
    // The static key did not open, so no remote key may be reported.
    EXPECT_FALSE(initiator.remoteStatic().has_value());
}

// One flipped bit in any part must end in the same error. Offset 40 lies within bytes 32 to 79,
// the sealed static key of message 2; offsets 95 and 63 are the last byte of messages 2 and 3, and
// so of their payload tags.
TEST(NoiseXXTest, alteredMessagesFailAuthentication) {
    struct Case {
        int message;
        std::size_t at;
    } cases[] = {
        {2, 0},   // responder's ephemeral key: every later key differs
        {2, 40},  // inside the sealed static key
        {2, 95},  // payload tag
        {3, 0},   // sealed static key
        {3, 63},  // payload tag
    };
    for (const auto& c : cases) {
        Sides sides;
        ok(sides.responder.read(sides.message1()));
        Bytes m2 = sides.message2();
        NoiseResult<Bytes> result = Bytes{};
        if (c.message == 2) {
            m2[c.at] ^= 0x04;
            result = sides.initiator.read(m2);
        } else {
            // Message 2 must go through unaltered here, or the initiator could not write message
            // 3.
            ok(sides.initiator.read(m2));
            Bytes m3 = sides.message3();
            m3[c.at] ^= 0x04;
            result = sides.responder.read(m3);
        }
        EXPECT_EQ(errorOf(result), NoiseError(Crypto::Error::authenticationFailure))
            << "message " << c.message << " byte " << c.at;
    }
}

TEST(NoiseXXTest, lowOrderEphemeralKeysAreRefused) {
    // Keys whose agreement with any private key is all zeros. The library
    // refuses them itself (invalidKey) before our own zero check
    // (badMessage) would see the result; either way nothing is written.
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    };
    for (const char* key : lowOrder) {
        // At the responder: message 1 carries the key, message 2's ee uses it.
        Sides sides;
        // Reading succeeds: the responder has taken in the key but not yet computed anything with
        // it. The agreement comes with the write below.
        ok(sides.responder.read(unhex(key)));
        auto written = sides.responder.write();
        ASSERT_FALSE(written.ok()) << key;
        EXPECT_TRUE(written.error() == NoiseError(Crypto::Error::invalidKey) ||
                    written.error() == NoiseError(NoiseFailure::badMessage))
            << key << ": " << written.error().text();

        // At the initiator: message 2 carries it.
        Sides other;
        // The bytes are not needed. The call only moves the initiator on to the state in which it
        // reads message 2.
        other.message1();
        Bytes m2 = unhex(key);
        // Filled up to the size of a genuine message 2, so the refusal comes from the key and not
        // from a short message.
        m2.resize(96, 0);
        auto read = other.initiator.read(m2);
        ASSERT_FALSE(read.ok()) << key;
        EXPECT_TRUE(read.error() == NoiseError(Crypto::Error::invalidKey) ||
                    read.error() == NoiseError(NoiseFailure::badMessage))
            << key << ": " << read.error().text();
    }
}

TEST(NoiseXXTest, aFailedStepOnACopyLeavesTheOriginalUsable) {
    // The connection tries each step on a copy; the copy's ciphers must not
    // share state with the original's.
    Sides sides;
    ok(sides.responder.read(sides.message1()));
    ok(sides.initiator.read(sides.message2()));
    Bytes m3 = sides.message3();

    // The forged byte lies in the sealed static key, so the copy fails partway through its read.
    // If hash, key or counter were shared, the genuine message read by the original afterwards
    // would fail too.
    NoiseXX attempt = sides.responder;
    Bytes forged = m3;
    forged[10] ^= 0x01;
    EXPECT_FALSE(attempt.read(forged).ok());
    ok(sides.responder.read(m3));
    EXPECT_EQ(sides.responder.h(), sides.initiator.h());
}

// Builds the same pair twice from the same four keys and compares messages 1 and 2. Each string of
// 64 equal digits is a 32-byte key.
TEST(NoiseXXTest, injectedEphemeralKeysMakeMessagesReproducible) {
    auto run = [] {
        NoiseXX initiator(true, keyFromHex(std::string(64, '1')), bytes(prologue),
                          keyFromHex(std::string(64, '2')));
        NoiseXX responder(false, keyFromHex(std::string(64, '3')), bytes(prologue),
                          keyFromHex(std::string(64, '4')));
        Bytes all = ok(initiator.write());
        // At this point all holds message 1 alone; message 2 is appended after it has been read.
        ok(responder.read(all));
        Bytes m2 = ok(responder.write());
        ok(initiator.read(m2));
        all.insert(all.end(), m2.begin(), m2.end());
        return all;
    };
    EXPECT_EQ(run(), run());
    // Without an injected key every connection gets a fresh one.
    Sides a, b;
    // The message is only the ephemeral key, so two equal ones would mean a key used twice.
    EXPECT_NE(a.message1(), b.message1());
}
