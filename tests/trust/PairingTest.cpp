// Pairing over real loopback connections: the test plays the other side by
// hand where it must send what a correct peer never would, and runs both
// roles against each other where it checks that they agree.

#include "trust/Pairing.h"

#include <gtest/gtest.h>

#include "PairingFixture.h"
#include "secure/Crypto.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// logCount compares whole lines, so this must equal the logged text to the letter. Were the
// wording to change, the checks for one more such line would fail, but those for zero would go on
// passing.
const std::string unexpected = "Kopplung: unerwartete Nachricht";

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

Bytes sequence(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

class PairingTest : public LoopbackPairingTest {
protected:
    // Lives on the heap because onChange keeps the Scene's raw address: returning the unique_ptr
    // moves only the pointer, never the counter that is written to.
    struct Scene {
        std::shared_ptr<End> client, server;
        std::shared_ptr<Pairing> pairing;
        std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
        int changes = 0;
    };
    // A pairing on one end of a new connection, the other end left to the
    // test: the responder on the accepted end, or the initiator on the end
    // that opened the connection.
    std::unique_ptr<Scene> pairingOn(bool initiator) {
        auto s = std::make_unique<Scene>();
        std::tie(s->client, s->server) = connectedPair();
        End& own = initiator ? *s->client : *s->server;
        // The peer's description and the trust store swap with the role: the initiator on the
        // client end describes the receiver and stores into senderTrust, the responder on the
        // server end the other way round.
        s->pairing = Pairing::make(own.pc, initiator ? receiver : sender, initiator,
                                   initiator ? senderTrust : receiverTrust, s->outcome->done());
        s->pairing->onChange = [s = s.get()] { ++s->changes; };
        // Messages reach an End only through blocks on the main queue, and none runs between
        // connectedPair and this line, so no message can slip past the pairing.
        own.pairing = s->pairing;
        return s;
    }
    std::unique_ptr<Scene> responderOnServer() { return pairingOn(false); }
    std::unique_ptr<Scene> initiatorOnClient() { return pairingOn(true); }

    const DeviceInfo sender = device("sender-id", "Annas Mac");
    const DeviceInfo receiver = device("receiver-id", computerName);
};

}  // namespace

TEST(PairingCodeTest, codeTakesTheFirstEightDigestBytesBigEndianModuloAMillionWithLeadingZeros) {
    struct Case {
        Bytes digest;
        const char* code;
    };
    // Fills the digest up to 32 bytes with a value other than zero, so a code that took in more
    // than the first eight bytes would come out differently.
    auto digest = [](std::initializer_list<std::uint8_t> first8, std::uint8_t rest = 0xAB) {
        Bytes d(first8);
        d.resize(32, rest);
        return d;
    };
    // 0x1B59 is 27 * 256 + 89 = 7001, padded to six digits. 0x0F4240 is 1000000 and wraps to 0,
    // while one less stays 999999. 2^64 - 1 ends in 551615, where a signed reading would give -1;
    // 2^63 + 1 is 9223372036854775809 and ends in 775809.
    const Case cases[] = {
        {digest({0, 0, 0, 0, 0, 0, 0, 0}), "000000"},
        {digest({0, 0, 0, 0, 0, 0, 0x1B, 0x59}), "007001"},  // 7001
        {digest({0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}), "000000"},  // exactly 1000000
        {digest({0, 0, 0, 0, 0, 0x0F, 0x42, 0x3F}), "999999"},
        {digest({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "551615"},  // 2^64 - 1: unsigned
        {digest({0x80, 0, 0, 0, 0, 0, 0, 1}, 0xFF), "775809"},  // 2^63 + 1; later bytes do not count
    };
    for (const auto& c : cases) EXPECT_EQ(Pairing::codeOf(c.digest), c.code);
}

// The expected results are literals, not the results of a second call: if both roles changed the
// hash in the same way they would still agree with each other, and only fixed values show it.
TEST(PairingCodeTest, bothRolesHashLabelBindingAndNoncesInOneOrder) {
    const Bytes binding = sequence(32), initiatorNonce = filled(32, 0x11), responderNonce = filled(32, 0x22);
    EXPECT_EQ(Pairing::deriveCode(binding, initiatorNonce, responderNonce), "117632");
    // The nonces' places matter, and so does the binding.
    EXPECT_EQ(Pairing::deriveCode(binding, responderNonce, initiatorNonce), "013698");
    EXPECT_EQ(Pairing::deriveCode(Bytes(32, 0), initiatorNonce, responderNonce), "981457");

    const auto commitment = Pairing::commit(binding, responderNonce);
    ASSERT_TRUE(commitment);
    EXPECT_EQ(*commitment, (Bytes{0x88, 0x78, 0xd6, 0xe7, 0x49, 0xa0, 0x4f, 0xd1, 0x02, 0xe0, 0x97,
                                  0xad, 0x18, 0x92, 0x40, 0x25, 0x27, 0xcd, 0xd2, 0x6f, 0x9e, 0xca,
                                  0xe5, 0x22, 0xaa, 0x74, 0x23, 0x8f, 0xd6, 0x79, 0xe0, 0xe4}));
}

// The responder has to be bound to its nonce before it sees the initiator's. If it could still
// choose, it could try values until the six digits suited it. Hence the order: commitment, nonce,
// reveal, and only then a code to compare.
TEST_F(PairingTest, responderCommitsFirstRevealsAfterTheNonceAndKeepsAnEarlyConfirmation) {
    auto s = responderOnServer();
    // Read from the client's end while the pairing calculates with the server's, so the checks
    // below hold only if both ends of a connection have the same binding.
    const Bytes& binding = s->client->pc->binding();
    auto start = nextAs<Control::PairStart>(*s->client);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->commit.size(), 32u);

    // Before the code nothing can be confirmed.
    s->pairing->confirm();
    // The early confirm is dropped, not stored: otherwise the other side's confirmation further
    // down would complete the pairing without a confirm given after the code appeared.
    EXPECT_FALSE(s->pairing->confirmed());
    EXPECT_FALSE(s->server->pc->authorized());
    EXPECT_EQ(s->changes, 0);

    const Bytes nonce = filled(32, 0x5A);
    s->client->pc->send(Control::PairNonce{nonce});
    auto reveal = nextAs<Control::PairReveal>(*s->client);
    ASSERT_TRUE(reveal);
    EXPECT_EQ(Pairing::commit(binding, reveal->value), start->commit) << "the reveal must open the commitment";
    ASSERT_TRUE(runUntil(*main, [&] { return s->pairing->code().has_value(); }));
    EXPECT_EQ(s->pairing->code(), Pairing::deriveCode(binding, nonce, reveal->value));
    EXPECT_EQ(s->changes, 1);

    // The other side confirms first: remembered, not yet done.
    s->client->pc->send(Control::PairConfirm{});
    // The marker travels behind the confirmation on the same connection, so once it is here the
    // pairing has handled the confirmation. The End keeps the marker from the pairing, which would
    // fail on a ping.
    drainUpToMarker(*s->client->pc, *s->server);
    EXPECT_TRUE(s->outcome->results.empty());
    EXPECT_FALSE(s->pairing->finished());

    s->pairing->confirm();
    // No queue is driven between confirm and these checks: with the other side's confirmation
    // already stored, confirm itself authorizes the connection and calls done before it returns.
    EXPECT_TRUE(s->pairing->confirmed());
    EXPECT_TRUE(s->server->pc->authorized());
    EXPECT_EQ(s->outcome->results, std::vector<bool>{true});
    EXPECT_TRUE(s->pairing->finished());
    EXPECT_EQ(nextAs<Control::PairConfirm>(*s->client), Control::PairConfirm{});

    const auto peers = receiverTrust->peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, "sender-id");
    EXPECT_EQ(peers[0].name, "Annas Mac");
    EXPECT_EQ(peers[0].key, publicKeyOf(*senderTrust));
    EXPECT_EQ(logCount("Gekoppelt mit Annas Mac"), 1u);
    EXPECT_EQ(logCount(unexpected), 0u);

    // Finished: confirmations, messages and cancel change nothing.
    s->pairing->confirm();
    s->pairing->cancel();
    s->client->pc->send(Control::PairConfirm{});
    drainUpToMarker(*s->client->pc, *s->server);
    // Comparing the whole vector also counts the calls: a second done would make it {true, true}
    // or {true, false}.
    EXPECT_EQ(s->outcome->results, std::vector<bool>{true});
    EXPECT_EQ(logCount(unexpected), 0u);
}

TEST_F(PairingTest, anyMessageOutOfTurnFailsTheResponderWithOneLogLine) {
    const Bytes nonce = filled(32, 1);
    struct Case {
        const char* label;
        std::vector<Control> messages;  // the last one is out of turn
        bool revealed;                  // whether pairReveal went out before it
    };
    // Where needed, valid steps lead up to the bad one. The second confirmation, for example,
    // follows a nonce and a first confirmation that are both in turn, so only the repeat can fail
    // the pairing.
    const Case cases[] = {
        {"a nonce of 31 bytes", {Control::PairNonce{filled(31, 1)}}, false},
        {"a nonce of 33 bytes", {Control::PairNonce{filled(33, 1)}}, false},
        {"a confirmation before the code", {Control::PairConfirm{}}, false},
        {"a second nonce", {Control::PairNonce{nonce}, Control::PairNonce{nonce}}, true},
        {"a second confirmation", {Control::PairNonce{nonce}, Control::PairConfirm{}, Control::PairConfirm{}}, true},
        {"a commitment, which is the initiator's to receive", {Control::PairStart{filled(32, 2)}}, false},
        {"a reveal, which is the initiator's to receive", {Control::PairReveal{filled(32, 3)}}, false},
        {"a hello during the pairing", {Control::PairNonce{nonce}, Control::Hello{sender, Intent::push, false}}, true},
        {"a ping", {Control::Ping{1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The log runs on through all cases of the test, so each case counts only what it adds.
        const std::size_t linesBefore = logCount(unexpected);
        auto s = responderOnServer();
        ASSERT_TRUE(nextAs<Control::PairStart>(*s->client));
        for (const auto& m : c.messages) s->client->pc->send(m);
        ASSERT_TRUE(runUntil(*main, [&] { return s->pairing->finished(); }));
        EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
        EXPECT_EQ(logCount(unexpected), linesBefore + 1);

        // Nothing after the failure counts, and nothing more is sent.
        s->client->pc->send(Control::PairConfirm{});
        s->pairing->confirm();
        s->pairing->cancel();
        // One marker goes each way. The first makes sure the responder's end has received the late
        // confirmation, the second collects whatever that end sent since the commitment, including
        // any answer to the confirmation. With revealed set this is the one pairReveal, otherwise
        // nothing.
        drainUpToMarker(*s->client->pc, *s->server);
        const auto sent = drainUpToMarker(*s->server->pc, *s->client);
        EXPECT_EQ(sent.size(), c.revealed ? 1u : 0u);
        if (c.revealed && !sent.empty()) {
            EXPECT_TRUE(sent[0].is<Control::PairReveal>());
        }
        EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
        EXPECT_EQ(logCount(unexpected), linesBefore + 1);
        EXPECT_FALSE(s->server->pc->authorized());
        EXPECT_TRUE(receiverTrust->peers().empty());
    }
}

TEST_F(PairingTest, initiatorTakesTheCodeOnlyFromARevealThatOpensTheCommitment) {
    struct Case {
        const char* label;
        bool commitFirst;     // send pairStart before the reveal
        bool revealMatches;   // reveal the nonce that was committed to
        bool codeExpected;
    };
    // The third case sends no commitment and then reveals the very nonce the first case uses, so
    // only the missing commitment can be what refuses it.
    const Case cases[] = {
        {"the committed nonce", true, true, true},
        {"another nonce than the committed one", true, false, false},
        {"a reveal without any commitment", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto s = initiatorOnClient();
        const Bytes& binding = s->server->pc->binding();
        const Bytes responderNonce = filled(32, 0x77);
        if (c.commitFirst) {
            s->server->pc->send(Control::PairStart{*Pairing::commit(binding, responderNonce)});
            auto nonce = nextAs<Control::PairNonce>(*s->server);
            ASSERT_TRUE(nonce);
            EXPECT_EQ(nonce->value.size(), 32u);
        }
        s->server->pc->send(Control::PairReveal{c.revealMatches ? responderNonce : filled(32, 0x78)});
        ASSERT_TRUE(runUntil(*main, [&] { return s->pairing->code() || s->pairing->finished(); }));
        EXPECT_EQ(s->pairing->code().has_value(), c.codeExpected);
        // An empty list means still undecided: success needs a confirmation from both sides, and
        // none has been given.
        EXPECT_EQ(s->outcome->results, c.codeExpected ? std::vector<bool>{} : std::vector<bool>{false});
        // A reveal that does not fit is a failed check, not a protocol error.
        EXPECT_EQ(logCount(unexpected), 0u);
    }
}

TEST_F(PairingTest, initiatorRefusesTheResponderStepsAndMalformedCommitments) {
    struct Case {
        const char* label;
        std::vector<Control> messages;
    };
    // A commitment of the right length cannot be checked before the reveal, so filler bytes do
    // here; a second one is refused even when it equals the first. The reveal of 33 bytes is
    // malformed and logged, while one of 32 bytes that does not fit the commitment fails without a
    // log line.
    const Case cases[] = {
        {"a commitment of 31 bytes", {Control::PairStart{filled(31, 1)}}},
        {"a second commitment", {Control::PairStart{filled(32, 1)}, Control::PairStart{filled(32, 1)}}},
        {"a nonce, which is the responder's to receive", {Control::PairNonce{filled(32, 1)}}},
        {"a reveal of 33 bytes", {Control::PairStart{filled(32, 1)}, Control::PairReveal{filled(33, 1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t linesBefore = logCount(unexpected);
        auto s = initiatorOnClient();
        for (const auto& m : c.messages) s->server->pc->send(m);
        ASSERT_TRUE(runUntil(*main, [&] { return s->pairing->finished(); }));
        EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
        EXPECT_EQ(logCount(unexpected), linesBefore + 1);
    }
}

TEST_F(PairingTest, bothRolesAgreeOnTheCodeAndEachRemembersTheOtherReplacingAnOldKey) {
    // The receiver knew this sender under another key (a reinstalled sender).
    receiverTrust->add(filled(32, 9), sender);
    auto [client, server] = connectedPair();
    Outcome initiatorOutcome, responderOutcome;
    auto initiator = Pairing::make(client->pc, receiver, true, senderTrust, initiatorOutcome.done());
    // Both ends get their pairing before the main queue runs again. Messages that arrive in
    // between wait there, so it does not matter which of the two is made first.
    client->pairing = initiator;
    auto responder = Pairing::make(server->pc, sender, false, receiverTrust, responderOutcome.done());
    server->pairing = responder;
    // keyChanged answers right after make, before any pairing message is handled: the handshake is
    // done, and the receiver lists this id under other bytes. The sender has no entry for the
    // receiver, and a first meeting is no change.
    EXPECT_TRUE(responder->keyChanged());
    EXPECT_FALSE(initiator->keyChanged());

    ASSERT_TRUE(runUntil(*main, [&] { return initiator->code() && responder->code(); }));
    EXPECT_EQ(initiator->code(), responder->code());
    EXPECT_EQ(initiator->code()->size(), 6u);

    // The initiator's user confirms first this time.
    initiator->confirm();
    // Nothing takes messages from this end, so its queue holds all that came. An End queues a
    // message and hands it to the pairing in one block, so with two queued the confirmation has
    // been handled as well.
    ASSERT_TRUE(runUntil(*main, [&] { return server->controls.size() >= 2; }));  // nonce, confirm
    EXPECT_TRUE(responderOutcome.results.empty());
    responder->confirm();
    ASSERT_TRUE(runUntil(*main, [&] { return !initiatorOutcome.results.empty(); }));
    EXPECT_EQ(initiatorOutcome.results, std::vector<bool>{true});
    EXPECT_EQ(responderOutcome.results, std::vector<bool>{true});
    EXPECT_TRUE(client->pc->authorized());
    EXPECT_TRUE(server->pc->authorized());

    const auto atReceiver = receiverTrust->peers();
    // One entry, not two: the new key took the place of the one listed before under the same id.
    ASSERT_EQ(atReceiver.size(), 1u);
    EXPECT_EQ(atReceiver[0].id, "sender-id");
    EXPECT_EQ(atReceiver[0].key, publicKeyOf(*senderTrust));
    EXPECT_TRUE(receiverTrust->isTrusted(server->pc->remoteKey(), "sender-id"));
    EXPECT_TRUE(senderTrust->isTrusted(publicKeyOf(*receiverTrust), "receiver-id"));
    EXPECT_EQ(logCount(unexpected), 0u);
}

TEST_F(PairingTest, theTimeLimitCoversTheWholeExchangeAndALateConfirmationIsIgnored) {
    auto s = responderOnServer();
    ASSERT_TRUE(nextAs<Control::PairStart>(*s->client));
    s->client->pc->send(Control::PairNonce{filled(32, 4)});
    ASSERT_TRUE(runUntil(*main, [&] { return s->pairing->code().has_value(); }));
    s->pairing->confirm();
    const int changes = s->changes;

    // Virtual time has stood still since the pairing was made, so the two steps add up to exactly
    // the limit: the pairing is open half a second before it and over at the limit itself.
    advance(Pairing::timeout - 0.5);
    EXPECT_FALSE(s->pairing->finished());
    advance(0.5);
    EXPECT_TRUE(s->pairing->finished());
    EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
    EXPECT_EQ(s->changes, changes + 1);

    s->client->pc->send(Control::PairConfirm{});
    drainUpToMarker(*s->client->pc, *s->server);
    advance(Pairing::timeout);
    EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
    EXPECT_TRUE(receiverTrust->peers().empty());
    EXPECT_EQ(logCount(unexpected), 0u);
    EXPECT_EQ(logCount("Gekoppelt mit Annas Mac"), 0u);
}

TEST_F(PairingTest, cancelEndsThePairingOnceWithoutSendingAnything) {
    auto s = responderOnServer();
    ASSERT_TRUE(nextAs<Control::PairStart>(*s->client));
    s->pairing->cancel();
    s->pairing->cancel();
    EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
    EXPECT_EQ(s->changes, 1);
    EXPECT_TRUE(drainUpToMarker(*s->server->pc, *s->client).empty());
    // The owner decides about the connection: it stays open.
    EXPECT_FALSE(s->server->closed);
    EXPECT_FALSE(s->client->closed);
    // A dropped pairing does not fire its time limit.
    std::weak_ptr<Pairing> weak = s->pairing;
    // The End holds the second reference, and both must go. That the weak pointer then expires
    // shows that nothing else, such as a callback of the connection or a timer, keeps the pairing
    // alive.
    s->server->pairing.reset();
    s->pairing.reset();
    EXPECT_TRUE(weak.expired());
    advance(Pairing::timeout);
    EXPECT_EQ(s->outcome->results, std::vector<bool>{false});
}
