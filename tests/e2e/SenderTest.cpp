// The development sender's logic in the test process against the receiver's
// gate: pairing by the code confirmed on both sides leaves each in the other's
// trust list, and the next connection that says it is known gets in without
// pairing.

#include "Sender.h"

#include <gtest/gtest.h>

#include "ReceiverFixture.h"
#include "protocol/Base64.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class SenderTest : public ReceiverTest {
protected:
    struct Run {
        std::shared_ptr<Sender> sender;
        std::vector<std::string> codes;
        std::optional<std::pair<Sender::Outcome, std::string>> ended;
    };

    std::shared_ptr<Run> start(SenderOptions options) {
        auto run = std::make_shared<Run>();
        run->sender = Sender::make(options, me, senderTrust);
        // The run owns the sender, so its callbacks must not own the run.
        Run* r = run.get();
        run->sender->onCode = [r](const std::string& code) { r->codes.push_back(code); };
        run->sender->onEnded = [r](Sender::Outcome outcome, const std::string& detail) {
            r->ended = {outcome, detail};
        };
        run->sender->connect("127.0.0.1", listener->port());
        return run;
    }

    static SenderOptions options(bool known) {
        SenderOptions o;
        o.host = "127.0.0.1";
        o.known = known;
        return o;
    }

    std::string base64Key(const Trust& trust) { return Base64::encode(publicKeyOf(trust)); }

    const DeviceInfo me = device("sender-id", "Entwicklungssender");
};

TEST_F(SenderTest, pairingConfirmedOnBothSidesTrustsEachOtherAndTheNextKnownHelloGetsInAtOnce) {
    auto first = start(options(false));
    ASSERT_TRUE(runUntil(*main, [&] { return !pairings.empty() && !first->codes.empty(); }));
    // Both users see the same code and confirm it.
    ASSERT_TRUE(pairings[0]->code());
    EXPECT_EQ(first->codes, std::vector<std::string>{*pairings[0]->code()});
    pairings[0]->confirm();
    first->sender->typed(" " + first->codes[0] + "\n");
    ASSERT_TRUE(runUntil(*main, [&] { return first->ended.has_value(); }));
    EXPECT_EQ(first->ended->first, Sender::Outcome::accepted);
    EXPECT_EQ(first->ended->second, computerName);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].id, "sender-id");

    // The sender found the receiver by its address only; the entry carries
    // the id the accept gave.
    EXPECT_EQ(trustedFile(receiverTrust->dir()),
              (std::vector<std::pair<std::string, std::string>>{{"sender-id", base64Key(*senderTrust)}}));
    EXPECT_EQ(trustedFile(senderTrust->dir()),
              (std::vector<std::pair<std::string, std::string>>{{"receiver-id", base64Key(*receiverTrust)}}));

    auto second = start(options(true));
    ASSERT_TRUE(runUntil(*main, [&] { return second->ended.has_value(); }));
    EXPECT_EQ(second->ended->first, Sender::Outcome::accepted);
    EXPECT_TRUE(second->codes.empty());
    EXPECT_EQ(pairings.size(), 1u) << "paired again";
    EXPECT_EQ(admitted.size(), 2u);
}

TEST_F(SenderTest, aWrongTypedCodeConfirmsNothingAndNoDeclinesAndEndsTheConnection) {
    auto run = start(options(false));
    ASSERT_TRUE(runUntil(*main, [&] { return !run->codes.empty(); }));
    const std::string wrong = run->codes[0] == "000000" ? "000001" : "000000";
    run->sender->typed(wrong);
    runFor(*main, 20ms);
    EXPECT_FALSE(run->sender->pairing()->confirmed());
    run->sender->typed("n");
    // The receiver's pairing ends with the connection.
    ASSERT_TRUE(runUntil(*main, [&] { return run->ended.has_value(); }));
    EXPECT_NE(run->ended->first, Sender::Outcome::accepted);
    EXPECT_TRUE(admitted.empty());
    EXPECT_TRUE(trustedFile(receiverTrust->dir()).empty());
    EXPECT_TRUE(trustedFile(senderTrust->dir()).empty());
}

TEST_F(SenderTest, aRefusalReachesTheSenderWithItsReasonWithoutTerminalControls) {
    gate->refuse = [](const DeviceInfo&, Intent) -> std::optional<std::string> {
        return "Nein\x1b]0;Titel\x07 – nicht\u0085 jetzt\x1b[2J";
    };
    auto run = start(options(false));
    ASSERT_TRUE(runUntil(*main, [&] { return run->ended.has_value(); }));
    EXPECT_EQ(run->ended->first, Sender::Outcome::rejected);
    EXPECT_EQ(run->ended->second, "Nein]0;Titel – nicht jetzt[2J");
}

TEST_F(SenderTest, noReachableReceiverEndsAsFailed) {
    auto port = listener->port();
    listener->cancel();
    listener.reset();
    auto run = Sender::make(options(false), me, senderTrust);
    std::optional<Sender::Outcome> outcome;
    run->onEnded = [&](Sender::Outcome o, const std::string&) { outcome = o; };
    run->connect("127.0.0.1", port);
    ASSERT_TRUE(runUntil(*main, [&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, Sender::Outcome::failed);
}

}  // namespace
