/*
 * Drives a started receiver through its life and checks what can be seen from outside: status
 * line, advertised values, change count, log, and the calls recorded by the fake sessions. Senders
 * come from hello() and shown() and talk over loopback, so their effects are awaited with runUntil
 * or nextAs. Calls made straight on the receiver or on a session's callbacks are mostly checked
 * right after they return. The log is drained before its lines are counted.
 */
#include "app/LegacyReceiver.h"

#include <gtest/gtest.h>

#include "app/ReceiverFixture.h"

using namespace quorvel;
using namespace quorvel::testing;

using LegacyReceiverTest = ReceiverTest;

TEST_F(LegacyReceiverTest, startLogsThisComputerAndAdvertisesItsThirteenValues) {
    // SetUp has already made and started the receiver, so its log line and advertisement exist
    // before the body begins.
    Log::Testing::drain();
    EXPECT_EQ(logCount("Empfänger (ältere Macs) startet: MacBook Pro, Decoder: [\"hevc\", \"h264\"]"), 1u);
    ASSERT_EQ(dnsSd->advertisements.size(), 1u);
    EXPECT_EQ(advertisement().current().name, computerName);
    EXPECT_EQ(advertisement().current().type, "_qorvexlink._tcp");
    // Follows from the device filled in SetUp, for example pw and ph from the 2560 by 1600 panel
    // and v from appVersion. Comparing whole maps makes an extra or missing key fail too.
    const TxtMap expected{{"id", "me-id"},   {"name", computerName}, {"model", "MacBookPro11,1"},
                          {"mname", "MacBook Pro"}, {"pw", "2560"},  {"ph", "1600"},
                          {"disp", "1"},     {"src", "0"},           {"busy", "0"},
                          {"sb", "0"},       {"ro", "1"},            {"v", "1.4"},
                          {"sec", "2"}};
    EXPECT_EQ(advertised(), expected);
    EXPECT_EQ(receiver->txt(), expected);
    EXPECT_EQ(receiver->status(), L("Bereit"));

    // Without a decoder list the log line shows an empty one.
    me.decoders.reset();
    // The changed device takes effect through a new receiver, which replaces the one from SetUp.
    // That one logged a filled list, so it cannot account for the line counted below.
    makeReceiver();
    Log::Testing::drain();
    EXPECT_EQ(logCount("Empfänger (ältere Macs) startet: MacBook Pro, Decoder: []"), 1u);
}

TEST_F(LegacyReceiverTest, statusSaysWhenNobodyCanFindUsOrNoSoundCanPlayAndReturnsWhenThatClears) {
    // The status is put together from parts joined by " · ", with the discovery problem ahead of
    // the sound problem. "Bereit" is expected when neither exists.
    const std::string unfindable = L("Nicht auffindbar: Avahi läuft nicht"), silent = L("Kein Ton: kein Soundserver");
    EXPECT_EQ(receiver->status(), L("Bereit"));
    advertisement().report(DnsSdState::waiting("avahi-daemon läuft nicht"));
    ASSERT_TRUE(runUntil(*main, [&] { return receiver->status() == unfindable; })) << receiver->status();
    soundUp = false;
    // Flipping soundUp does nothing by itself. The receiver asks again when its interval has
    // passed, so the clock has to move for the change to reach the status.
    advance(LegacyReceiver::soundCheckInterval);
    ASSERT_TRUE(runUntil(*main, [&] { return receiver->status() == unfindable + " · " + silent; }))
        << receiver->status();
    advertisement().report(DnsSdState::ready(computerName));
    ASSERT_TRUE(runUntil(*main, [&] { return receiver->status() == silent; })) << receiver->status();

    // A session keeps its own line and names what is missing after it.
    auto sender = shown(anna, trustedSender("anna-id", "anna"));
    EXPECT_EQ(receiver->status(), L("Zeigt %@ an", "Annas Mac") + " · " + silent);
    soundUp = true;
    advance(LegacyReceiver::soundCheckInterval);
    ASSERT_TRUE(runUntil(*main, [&] { return receiver->status() == L("Zeigt %@ an", "Annas Mac"); }));
    receiver->disconnect();
    // A failed registration has its own text, different from the one for a waiting daemon, and the
    // raw reason "Zeitüberschreitung" is not part of the status.
    advertisement().report(DnsSdState::failed("Zeitüberschreitung"));
    ASSERT_TRUE(runUntil(*main, [&] {
        return receiver->status() == L("Getrennt") + " · " + L("Nicht auffindbar: Anmeldung im Netzwerk fehlgeschlagen");
    })) << receiver->status();
}

TEST_F(LegacyReceiverTest, trustedSenderGetsAcceptBeforeItsSessionStartsAndIsAdvertisedAsBusy) {
    auto sender = hello(anna, trustedSender("anna-id", "anna"));
    auto accept = nextAs<Control::Accept>(*sender);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->info, me);
    // These are the numbers the fixture's brightness and volume functions return. They differ, so
    // swapped fields would fail.
    EXPECT_EQ(accept->brightness, 0.25f);
    EXPECT_EQ(accept->volume, 0.75f);
    // The accept reaching the sender does not prove that the session exists by then, so that is
    // awaited separately.
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty(); }));

    // The order is the point: the session takes over before it starts, and the levels are sent
    // once it is running.
    EXPECT_EQ(journal, (std::vector<std::string>{"make Annas Mac", "take over Annas Mac", "start Annas Mac",
                                                 "levels Annas Mac"}));
    EXPECT_EQ(sessions[0]->info, anna);
    EXPECT_EQ(receiver->display(), sessions[0]);
    EXPECT_EQ(receiver->status(), L("Zeigt %@ an", "Annas Mac"));
    EXPECT_EQ(advertised().at("busy"), "1");
    // Being busy alters the TXT values but not the name under which the computer is found.
    EXPECT_EQ(advertisement().current().name, computerName);
    // How many notifications lead up to a shown session is left open. Later checks compare with a
    // snapshot instead.
    EXPECT_GE(changes, 1);

    // The session's reports reach the user interface.
    const int before = changes;
    // Each report has to notify once, which makes two together with the forwarding change below,
    // and the frame rate is passed on unrounded.
    sessions[0]->onStats(59.6);
    EXPECT_EQ(receiver->fps(), 59.6);
    sessions[0]->onForwardingChanged(true);
    EXPECT_EQ(changes, before + 2);
}

TEST_F(LegacyReceiverTest, unknownSenderPairsThroughTheGateAndIsShown) {
    // This identity is not entered in the receiver's trust, and the hello says so with known set
    // to false, so the connection has to go through pairing.
    auto senderTrust = std::make_shared<Trust>(home / "new");
    auto sender = hello(anna, senderTrust, Intent::push, false);
    Outcome outcome;
    // The test plays the sender's side of the pairing itself. The receiver's side is created by
    // the gate and turns up in pairings through makeWindow.
    sender->pairing = Pairing::make(sender->pc, me, true, senderTrust, outcome.done());
    // Neither side has a code at first, so both are awaited before they are compared. Otherwise
    // two empty codes could count as equal.
    ASSERT_TRUE(runUntil(*main, [&] {
        return sender->pairing->code() && !pairings.empty() && pairings[0]->code();
    }));
    EXPECT_EQ(pairings[0]->code(), sender->pairing->code());
    pairings[0]->confirm();
    sender->pairing->confirm();
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty(); }));
    EXPECT_TRUE(receiverTrust->knows("anna-id"));
    EXPECT_EQ(receiver->status(), L("Zeigt %@ an", "Annas Mac"));
}

TEST_F(LegacyReceiverTest, admittedSendersAreRefusedWhenPullingHiddenOrAnotherComputerIsShown) {
    auto annaTrust = trustedSender("anna-id", "anna");
    auto bertTrust = trustedSender("bert-id", "bert");
    // Visible and annaShown describe the state set up before the hello, and reason is the text the
    // reject must carry.
    struct Case {
        const char* label;
        DeviceInfo info;
        std::shared_ptr<Trust> trust;
        Intent intent;
        bool visible;
        bool annaShown;
        std::string reason;
    };
    // The two pull rows expect the same reason whether or not a computer is shown, so pulling is
    // judged ahead of being busy.
    const Case cases[] = {
        {"pull while idle and visible", anna, annaTrust, Intent::pull, true, false, pull()},
        {"pull while another is shown", bert, bertTrust, Intent::pull, true, true, pull()},
        {"not visible", anna, annaTrust, Intent::push, false, false, hidden()},
        {"another computer is shown", bert, bertTrust, Intent::push, true, true, busy()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Visibility goes on first because shown() needs its push to be accepted, and the row's
        // own value is set afterwards. In the third row Anna is still shown from the second, so
        // she is disconnected before the receiver is hidden. The fourth row then needs a new
        // session for her.
        settings->setVisibleAsDisplay(true);
        if (c.annaShown && !receiver->display()) shown(anna, annaTrust);
        if (!c.annaShown && receiver->display()) receiver->disconnect();
        settings->setVisibleAsDisplay(c.visible);
        // Taken after the row's setup and before the hello, so a difference below can only come
        // from the refused connection.
        const auto status = receiver->status();
        const auto shownBefore = receiver->display();
        const auto sessionCount = sessions.size();
        const auto advertisedBefore = advertisings();

        auto sender = hello(c.info, c.trust, c.intent);
        expectRefused(*sender, c.reason);
        EXPECT_EQ(sender->controls.size(), 1u);  // no accept before the reject
        EXPECT_EQ(receiver->status(), status);
        EXPECT_EQ(receiver->display(), shownBefore);
        EXPECT_EQ(sessions.size(), sessionCount);
        EXPECT_EQ(advertisings(), advertisedBefore);
    }
    // The shown session went on through the refusals.
    ASSERT_TRUE(receiver->display());
    EXPECT_EQ(receiver->display()->peer().id, "anna-id");
    // The last session is the one made for the fourth row. Anna's earlier one was stopped by the
    // disconnect in the third.
    EXPECT_EQ(sessions.back()->stops, 0);
}

TEST_F(LegacyReceiverTest, refusalBeforePairingCoversPullHiddenAndEveryShownSession) {
    auto annaTrust = trustedSender("anna-id", "anna");
    // Asks the receiver directly, without a connection. An empty result means that nothing stands
    // against pairing.
    EXPECT_EQ(receiver->refusal(bert, Intent::pull), pull());
    EXPECT_EQ(receiver->refusal(bert, Intent::push), std::nullopt);
    settings->setVisibleAsDisplay(false);
    EXPECT_EQ(receiver->refusal(bert, Intent::push), hidden());
    // Hidden and pulling both apply here, and the pull reason wins.
    EXPECT_EQ(receiver->refusal(bert, Intent::pull), pull());
    settings->setVisibleAsDisplay(true);

    shown(anna, annaTrust);
    // Even the shown computer itself, when it would have to pair again.
    EXPECT_EQ(receiver->refusal(anna, Intent::push), busy());
    // Same id but a new key, so this sender is not recognised as the shown one coming back. With
    // the trusted key it would replace its session, as the next test shows.
    auto again = hello(anna, std::make_shared<Trust>(home / "anna-reinstalled"), Intent::push, false);
    expectRefused(*again, busy());
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(LegacyReceiverTest, sameSenderReconnectingReplacesItsStaleSessionAndTheOldEndIsIgnored) {
    auto annaTrust = trustedSender("anna-id", "anna");
    shown(anna, annaTrust);
    // Held so that its end can be reported after the receiver has moved on to the new session.
    auto old = sessions[0];
    journal.clear();
    auto again = shown(anna, annaTrust);
    ASSERT_EQ(sessions.size(), 2u);
    Log::Testing::drain();
    EXPECT_EQ(logCount("Neue Verbindung von Annas Mac ersetzt die alte"), 1u);
    // The old session is stopped before the new one is made, so the two never run side by side.
    EXPECT_EQ(journal, (std::vector<std::string>{"stop Annas Mac", "make Annas Mac", "take over Annas Mac",
                                                 "start Annas Mac", "levels Annas Mac"}));
    EXPECT_EQ(receiver->display(), sessions[1]);

    // A late end must be matched against the session now shown. Without that, this one would clear
    // the new session, put its reason in the status and advertise the receiver as free.
    old->onEnded(std::string("Alte Verbindung weg"));
    EXPECT_EQ(receiver->display(), sessions[1]);
    EXPECT_EQ(receiver->status(), L("Zeigt %@ an", "Annas Mac"));
    EXPECT_EQ(advertised().at("busy"), "1");
}

TEST_F(LegacyReceiverTest, sessionEndSetsTheStatusByWhoEndedItAndAdvertisesFree) {
    auto annaTrust = trustedSender("anna-id", "anna");
    struct Case {
        const char* label;
        bool userStopped;
        std::optional<std::string> reason;
        std::string status;
    };
    // The first row has both a user stop and a reason, and the user stop decides the text. A
    // reason is shown word for word, and without one a general sentence names the peer.
    const Case cases[] = {
        {"the sender's user stopped, with a reason", true, "Netz weg", L("%@ hat getrennt", "Annas Mac")},
        {"a reason", false, "Netz weg", "Netz weg"},
        {"no reason", false, std::nullopt, L("Verbindung zu %@ getrennt.", "Annas Mac")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shown(anna, annaTrust);
        auto session = sessions.back();
        // Gives the frame rate a value other than 0, so the reset checked below is a real one.
        session->onStats(30);
        session->userStopped = c.userStopped;
        const int before = changes;
        session->onEnded(c.reason);
        EXPECT_FALSE(receiver->display());
        EXPECT_EQ(receiver->fps(), 0);
        EXPECT_EQ(receiver->status(), c.status);
        EXPECT_EQ(advertised().at("busy"), "0");
        // Display, frame rate and status change together but notify just once.
        EXPECT_EQ(changes, before + 1);
        Log::Testing::drain();
        EXPECT_EQ(logCount("Sitzung beendet: " + c.status), 1u);

        // A second report of the same session changes nothing.
        session->onEnded(std::string("noch einmal"));
        EXPECT_EQ(receiver->status(), c.status);
    }
}

TEST_F(LegacyReceiverTest, disconnectSendsUserStopStopsTheSessionAndKeepsGetrenntAgainstItsLateEnd) {
    auto annaTrust = trustedSender("anna-id", "anna");
    auto sender = shown(anna, annaTrust);
    auto session = sessions[0];
    const int before = changes;
    receiver->disconnect();
    EXPECT_EQ(session->sent, (std::vector<Control>{Control::UserStop{}}));
    EXPECT_EQ(journal.back(), "stop Annas Mac");
    // The fake session really sends what it records, so the message is also seen at the sender's
    // end.
    EXPECT_TRUE(nextAs<Control::UserStop>(*sender));
    EXPECT_FALSE(receiver->display());
    EXPECT_EQ(receiver->status(), L("Getrennt"));
    EXPECT_EQ(advertised().at("busy"), "0");
    EXPECT_EQ(changes, before + 1);

    // Stopping a session may still bring a report of its end, and that must not replace "Getrennt"
    // with the connection's reason.
    session->onEnded(std::string("Verbindung beendet"));
    EXPECT_EQ(receiver->status(), L("Getrennt"));

    // Without a session it still says so, re-advertises and notifies.
    const auto count = advertisings();
    receiver->disconnect();
    EXPECT_EQ(receiver->status(), L("Getrennt"));
    EXPECT_EQ(advertisings(), count + 1);
    EXPECT_EQ(changes, before + 2);
}

TEST_F(LegacyReceiverTest, toggleControlFlipsForwardingAndTellsThePeer) {
    receiver->toggleControl();  // nothing to hand over
    shown(anna, trustedSender("anna-id", "anna"));
    receiver->toggleControl();
    receiver->toggleControl();
    // Each pair is the new state and whether the peer is told. Forwarding is on from the start, so
    // the first toggle turns it off and the second on again. The toggle before the session left no
    // call.
    EXPECT_EQ(sessions[0]->forwardingCalls, (std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}));
}

TEST_F(LegacyReceiverTest, unpairEndsTheShownSessionFirstAndOnlyThat) {
    auto annaTrust = trustedSender("anna-id", "anna");
    trustedSender("bert-id", "bert");
    shown(anna, annaTrust);

    // Removing a computer that is not shown drops its trust and leaves the display alone.
    receiver->unpair("bert-id");
    EXPECT_TRUE(receiver->display());
    EXPECT_FALSE(receiverTrust->knows("bert-id"));

    receiver->unpair("anna-id");
    EXPECT_FALSE(receiver->display());
    // Ending Anna's session tells her once, as disconnect() does. Exactly one message also means
    // that unpairing Bert sent her nothing.
    EXPECT_EQ(sessions[0]->sent, (std::vector<Control>{Control::UserStop{}}));
    EXPECT_EQ(receiver->status(), L("Getrennt"));
    EXPECT_FALSE(receiverTrust->knows("anna-id"));
}

TEST_F(LegacyReceiverTest, visibilityIsStoredAdvertisedAndLeavesARunningSessionAlone) {
    shown(anna, trustedSender("anna-id", "anna"));
    const int before = changes;
    receiver->setVisible(false);
    EXPECT_FALSE(settings->visibleAsDisplay());
    EXPECT_FALSE(receiver->visible());
    EXPECT_EQ(advertised().at("disp"), "0");
    EXPECT_EQ(changes, before + 1);
    // Hiding keeps new senders out but does not end what is already shown.
    EXPECT_TRUE(receiver->display());
    EXPECT_EQ(sessions[0]->stops, 0);

    receiver->setVisible(true);
    EXPECT_EQ(advertised().at("disp"), "1");
}

// The window's switch changes a setting that keeps every sender away: the log
// says so each time it changes, and the status says so instead of "Bereit".
TEST_F(LegacyReceiverTest, aChangeOfVisibilityIsLoggedAndTheStatusSaysWhileNotVisible) {
    receiver->setVisible(false);
    // Repeats the value already set, which must not be logged again: two calls, one line.
    receiver->setVisible(false);
    Log::Testing::drain();
    EXPECT_EQ(logCount("Nicht mehr als Display sichtbar"), 1u);
    EXPECT_EQ(receiver->status(), L("Nicht als Display sichtbar"));
    advertisement().report(DnsSdState::waiting("avahi-daemon läuft nicht"));
    ASSERT_TRUE(runUntil(*main, [&] {
        return receiver->status() == L("Nicht als Display sichtbar") + " · " + L("Nicht auffindbar: Avahi läuft nicht");
    })) << receiver->status();

    receiver->setVisible(true);
    Log::Testing::drain();
    EXPECT_EQ(logCount("Als Display sichtbar"), 1u);
    // Just the hidden part goes away. The discovery problem reported in between still holds, so
    // the status does not return to "Bereit".
    EXPECT_EQ(receiver->status(), L("Nicht auffindbar: Avahi läuft nicht"));
}

TEST_F(LegacyReceiverTest, shutdownStopsTheSessionAndChangesNothingElse) {
    receiver->shutdown();  // nothing running
    shown(anna, trustedSender("anna-id", "anna"));
    const auto status = receiver->status();
    const int before = changes;
    receiver->shutdown();
    // Unlike disconnect(), shutting down leaves the status as it was and sends no notification.
    EXPECT_EQ(sessions[0]->stops, 1);
    EXPECT_EQ(receiver->status(), status);
    EXPECT_EQ(changes, before);
}
