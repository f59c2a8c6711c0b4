// The pairing panel as a real Qt window on the offscreen platform, following
// a real pairing over loopback; its buttons are clicked as a user would.

#include "trust/PairingWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "PairingFixture.h"
#include "trust/Incoming.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const QString waitingForCode = QStringLiteral("\u2013 \u2013 \u2013");
const QString compareHint = QStringLiteral(
    "Compare the code on both computers. Only if it is the same, confirm on both. This is only needed the first time.");

class PairingWindowTest : public LoopbackPairingTest {
protected:
    static void SetUpTestSuite() {
        // Widgets need a QApplication, and a process may have only one at a time, so it is made
        // once and kept until the process ends. Its constructor chooses the platform, which is why
        // the variable is set before. It also goes on using argc and argv, so they are static.
        if (!QApplication::instance()) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            static int argc = 1;
            static char arg0[] = "pairingwindow_test";
            static char* argv[] = {arg0, nullptr};
            new QApplication(argc, argv);
        }
    }
    void TearDown() override {
        window.reset();
        // deleteLater leaves a widget alive until its posted deletion is handled, so that is
        // forced here, before the fixture takes down what the window worked with.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        LoopbackPairingTest::TearDown();
    }

    // A pairing on the accepted end, which this side shows; the test answers
    // as the connecting side.
    void startPairing(bool incoming = true) {
        std::tie(client, server) = connectedPair();
        pairing = Pairing::make(server->pc, anna, false, receiverTrust, outcome.done());
        server->pairing = pairing;
        // This side is the responder whatever incoming says; the flag goes to the window alone and
        // decides the title, "wants to connect" or "Pair with".
        window = PairingWindow::make(pairing, incoming);
        // Taking the commitment here and the reveal in codeArrives leaves nothing of them in the
        // client's queue, so a later nextAs finds the confirmation first.
        ASSERT_TRUE(nextAs<Control::PairStart>(*client));
    }
    // The other side sends its nonce; the code appears.
    void codeArrives() {
        client->pc->send(Control::PairNonce{Bytes(32, 0x3C)});
        ASSERT_TRUE(nextAs<Control::PairReveal>(*client));
        ASSERT_TRUE(runUntil(*main, [&] { return pairing->code().has_value(); }));
    }
    // Goes through the widget as a real press and release would, so a disabled button ignores it;
    // calling confirm on the pairing would not show that.
    static void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    const DeviceInfo anna = device("anna-id", "Annas Mac");
    std::shared_ptr<End> client, server;
    Outcome outcome;
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<PairingWindow> window;
};

}  // namespace

TEST(PairingWindowCodeTest, theCodeIsShownInTwoGroupsOfThree) {
    const std::pair<const char*, const char*> cases[] = {
        {"007001", "007 001"}, {"123456", "123 456"}, {"000000", "000 000"}, {"999999", "999 999"}};
    for (const auto& [code, shown] : cases) EXPECT_EQ(PairingWindow::shownCode(code), QString(shown)) << code;
}

TEST_F(PairingWindowTest, panelFloatsTakesTheKeyboardAndShowsWhoWantsToConnect) {
    startPairing();
    QWidget* panel = window->panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle().toStdString(), L("Kopplung"));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // A close button, which refuses (see below).
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    // No minimize or maximize button: it goes only with an answer.
    EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->width(), PairingWindow::width);

    EXPECT_EQ(window->title()->text(), "Annas Mac wants to connect");
    EXPECT_EQ(window->code()->text(), waitingForCode);
    EXPECT_EQ(window->hint()->text(), compareHint);
    EXPECT_EQ(window->allow()->text(), "Code Matches");
    EXPECT_EQ(window->deny()->text(), "Decline");
    EXPECT_FALSE(window->allow()->isEnabled());
    EXPECT_TRUE(window->deny()->isEnabled());
    EXPECT_FALSE(window->warning());
    // Refuse on the left, confirm on the right, below the code.
    EXPECT_LT(window->deny()->geometry().center().x(), window->allow()->geometry().center().x());
    // mapTo gives the top left corner in the panel's coordinates, so the two can be compared even
    // when they sit in different child widgets.
    EXPECT_GT(window->allow()->mapTo(panel, QPoint()).y(), window->code()->mapTo(panel, QPoint()).y());

    // A window manager's close answers as "Ablehnen" does.
    panel->close();
    EXPECT_TRUE(pairing->finished());
    EXPECT_EQ(outcome.results, std::vector<bool>{false});
    EXPECT_FALSE(panel->isVisible());
}

// Comparing the code is the whole of pairing's security: a sender's name
// must never draw a code of its own above the real one.
TEST_F(PairingWindowTest, aSendersNameIsShownAsItsOwnTextNeverAsMarkup) {
    const std::string forged = "<b>Anna</b><br><font size=7>Code 123 456</font>";
    ASSERT_EQ(device("anna-id", forged).cleaned().name, forged) << "a name the gate lets through as it is";
    std::tie(client, server) = connectedPair();
    pairing = Pairing::make(server->pc, device("anna-id", forged), false, receiverTrust, outcome.done());
    server->pairing = pairing;
    window = PairingWindow::make(pairing, true);
    ASSERT_TRUE(nextAs<Control::PairStart>(*client));
    codeArrives();
    advance(PairingWindow::armingDelay);
    click(window->allow());  // from now on the hint names the sender too
    ASSERT_TRUE(pairing->confirmed());

    EXPECT_EQ(window->title()->text().toStdString(), forged + " wants to connect");
    EXPECT_NE(window->hint()->text().toStdString().find(forged), std::string::npos);
    const auto labels = window->panel()->findChildren<QLabel*>();
    ASSERT_GE(labels.size(), 4);
    // Every label is checked, not only the two that show the name: a QLabel left at Qt's default,
    // AutoText, treats text that looks like HTML as markup.
    for (QLabel* label : labels) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    // Shown as plain text it is one line of the title's own size, as any
    // name of that length would be; as markup it would be two, one of them large.
    for (QLabel* label : {window->title(), window->hint()}) {
        // The reference takes its font and text from the label under test, so the check needs no
        // fixed pixel heights, which would depend on the installed fonts.
        QLabel plain;
        plain.setFont(label->font());
        plain.setWordWrap(true);
        plain.setTextFormat(Qt::PlainText);
        plain.setText(label->text());
        EXPECT_EQ(label->heightForWidth(360), plain.heightForWidth(360)) << label->text().toStdString();
    }
}

TEST_F(PairingWindowTest, confirmWorksOnlyFromOneSecondAfterTheCodeAppearsAndNeverAfterConfirming) {
    startPairing();
    // The panel has been on screen for a while before the code comes.
    advance(5);
    // Five seconds are more than the arming delay, so a delay counted from the showing of the
    // panel would have armed the button by now.
    click(window->allow());
    EXPECT_FALSE(pairing->confirmed());

    codeArrives();
    EXPECT_EQ(window->code()->text(), PairingWindow::shownCode(*pairing->code()));
    EXPECT_EQ(window->code()->text().size(), 7);
    advance(PairingWindow::armingDelay - 0.1);
    EXPECT_FALSE(window->allow()->isEnabled());
    click(window->allow());
    EXPECT_FALSE(pairing->confirmed()) << "confirmed within the first second";

    // The two steps add up to exactly the delay, so the button has to be ready at its end, not
    // some time after it.
    advance(0.1);
    ASSERT_TRUE(window->allow()->isEnabled());
    click(window->allow());
    EXPECT_TRUE(pairing->confirmed());
    EXPECT_FALSE(window->allow()->isEnabled());
    EXPECT_EQ(window->hint()->text(), "Waiting for confirmation on Annas Mac …");
    EXPECT_EQ(nextAs<Control::PairConfirm>(*client), Control::PairConfirm{});
    // Goes past the delay once more: a timer left over from the arming must not enable the button
    // again after it was used.
    advance(PairingWindow::armingDelay + 1);
    EXPECT_FALSE(window->allow()->isEnabled());
    EXPECT_TRUE(window->deny()->isEnabled());
    EXPECT_TRUE(window->panel()->isVisible());

    // The other side's confirmation completes the pairing: the panel goes.
    client->pc->send(Control::PairConfirm{});
    ASSERT_TRUE(runUntil(*main, [&] { return pairing->finished(); }));
    EXPECT_EQ(outcome.results, std::vector<bool>{true});
    EXPECT_FALSE(window->panel()->isVisible());
}

TEST_F(PairingWindowTest, confirmingThenRunningOutOfTimeHidesThePanel) {
    startPairing();
    codeArrives();
    advance(PairingWindow::armingDelay);
    click(window->allow());
    // The arming delay has already used up part of the limit, so a full limit from here is sure to
    // run past its end.
    advance(Pairing::timeout);
    EXPECT_EQ(outcome.results, std::vector<bool>{false});
    EXPECT_FALSE(window->panel()->isVisible());
}

TEST_F(PairingWindowTest, declineBeforeAnyCodeEndsThePairingAndThePanelDisappears) {
    startPairing();
    click(window->deny());
    EXPECT_EQ(outcome.results, std::vector<bool>{false});
    EXPECT_FALSE(window->panel()->isVisible());
    // The arming of a code that never came does not bring anything back.
    advance(PairingWindow::armingDelay);
    EXPECT_FALSE(window->allow()->isEnabled());
}

TEST_F(PairingWindowTest, closingThePanelOrEscapeRefusesAndReturnConfirmsNothing) {
    struct Case {
        const char* how;
        std::function<void(QWidget&)> act;
    };
    const Case cases[] = {
        {"close", [](QWidget& panel) { panel.close(); }},
        {"Escape", [](QWidget& panel) { QTest::keyClick(&panel, Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The pairing of each case reports into the same Outcome, so the result of the previous
        // case has to go.
        outcome.results.clear();
        startPairing();
        codeArrives();
        advance(PairingWindow::armingDelay);
        // An armed button is the premise of what follows: a disabled one would ignore Return
        // anyway.
        ASSERT_TRUE(window->allow()->isEnabled());
        // Return, wherever the focus is, accepts no code.
        window->allow()->setFocus();
        // In a QDialog, Return presses the default button or a focused auto-default one, so the
        // key goes to the focused button and then to the panel itself.
        QTest::keyClick(window->allow(), Qt::Key_Return);
        QTest::keyClick(window->panel(), Qt::Key_Enter);
        EXPECT_FALSE(window->allow()->isDefault());
        EXPECT_FALSE(pairing->confirmed());

        c.act(*window->panel());
        EXPECT_EQ(outcome.results, std::vector<bool>{false});
        EXPECT_FALSE(window->panel()->isVisible());
        // A second close of the finished pairing changes nothing.
        c.act(*window->panel());
        EXPECT_EQ(outcome.results, std::vector<bool>{false});
        window.reset();
    }
}

TEST_F(PairingWindowTest, keyWarningOnlyForAKnownIdThatComesWithAnotherKey) {
    // U+FE0E after the sign asks for its text form, not the colour emoji. The comparison is exact,
    // so the selector belongs to the expected text.
    const std::string warning =
        "\u26A0\uFE0E Caution: This Mac was paired before but now has a new key. That is only normal if Quorvel "
        "was reinstalled on it.";
    struct Case {
        const char* label;
        std::optional<Bytes> listedKey;  // the receiver's entry for anna-id
        bool warns;
    };
    // Only the third case lists the id with bytes that differ from the key the client connects
    // with. No entry at all means a first meeting, which is no reason for a warning.
    const Case cases[] = {
        {"unknown", std::nullopt, false},
        {"known with this key", publicKeyOf(*senderTrust), false},
        {"known with another key", Bytes(32, 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The receiver's list lasts through all cases, so the entry of the one before is removed
        // first. The new one has to be there before startPairing, which makes the pairing and
        // builds the panel from it.
        receiverTrust->remove("anna-id");
        if (c.listedKey) receiverTrust->add(*c.listedKey, anna);
        startPairing(false);
        EXPECT_EQ(window->title()->text(), "Pair with Annas Mac");
        // Without a warning there is no label at all: warning() is null, not a hidden or empty
        // label.
        ASSERT_EQ(window->warning() != nullptr, c.warns);
        if (c.warns) {
            EXPECT_EQ(window->warning()->text(), QString::fromStdString(warning));
            // Every wrapping text wraps at the panel's width and is shown whole.
            codeArrives();
            for (QLabel* label : {window->title(), window->hint(), window->warning()}) {
                EXPECT_EQ(label->width(), 360) << label->text().toStdString();
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            }
            EXPECT_TRUE(window->warning()->isVisible());
            EXPECT_LT(window->warning()->mapTo(window->panel(), QPoint()).y(),
                      window->allow()->mapTo(window->panel(), QPoint()).y());
        }
        window.reset();
    }
}

TEST_F(PairingWindowTest, theGateShowsThePanelAndItsButtonAnswersThePairing) {
    auto gate = Incoming::make([] { return std::string("busy"); });
    // Weak, so that the test does not keep the panel alive itself: at the end it must expire once
    // the gate has let go.
    std::weak_ptr<PairingWindow> shown;
    gate->makeWindow = [&](const std::shared_ptr<Pairing>& p, bool incoming) {
        auto w = PairingWindow::make(p, incoming);
        shown = w;
        return w;
    };
    std::vector<std::shared_ptr<PeerConnection>> admitted;
    gate->onHello = [&](const std::shared_ptr<PeerConnection>& pc, const DeviceInfo&, Intent) {
        admitted.push_back(pc);
    };
    // Takes the place of the fixture's listener, so connections go to the gate and not to inbound,
    // and accepted stays empty. connect asks this member for its port and so finds the new
    // listener by itself.
    listener = TcpListener::make(TcpParameters::interactive());
    listener->start(main, nullptr, [&](std::shared_ptr<TcpConnection> c) { gate->accept(std::move(c)); });

    auto sender = connect(senderTrust);
    ASSERT_TRUE(runUntil(*main, [&] { return sender->ready; }));
    Outcome senderOutcome;
    // The id in this hello is the one the receiver trusts at the end. Whatever the gate answers
    // waits on the main queue, so the sender's pairing can still be made after the send without
    // missing a message.
    sender->pc->send(Control::Hello{anna, Intent::push, false});
    sender->pairing = Pairing::make(sender->pc, device("receiver-id", computerName), true, senderTrust,
                                    senderOutcome.done());
    ASSERT_TRUE(runUntil(*main, [&] { return sender->pairing->code().has_value(); }));
    auto panel = shown.lock();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->code()->text(), PairingWindow::shownCode(*sender->pairing->code()));

    sender->pairing->confirm();
    advance(PairingWindow::armingDelay);
    // A QPointer turns null when its widget is destroyed, so it can still tell, after the panel
    // object is gone, whether the widget went too.
    QPointer<QWidget> widget = panel->panel();
    click(panel->allow());
    // The test's own reference has to go as well, or shown could not expire however soon the gate
    // let go of the panel.
    panel.reset();
    ASSERT_TRUE(runUntil(*main, [&] { return !admitted.empty(); }));
    EXPECT_TRUE(admitted[0]->authorized());
    EXPECT_TRUE(shown.expired()) << "the gate keeps the panel of a finished pairing";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(widget.isNull());
    EXPECT_TRUE(receiverTrust->isTrusted(publicKeyOf(*senderTrust), "anna-id"));
}
