// The answers to the user's update check as the dialogs the user sees, on
// the offscreen platform: texts, buttons, and what a click does.

#include "app/UpdatePrompt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/OffscreenApplication.h"
#include "support/TempDir.h"

using namespace quorvel;
using Kind = Updater::Answer::Kind;

namespace {

// Sorting removes the dependence on the order in which the box lays out its buttons, so expected
// lists must be sorted too: "Installieren" before "Später".
QStringList buttonTexts(QMessageBox* box) {
    QStringList texts;
    for (auto* b : box->buttons()) texts << b->text();
    texts.sort();
    return texts;
}

// The caption must match exactly, otherwise the result is null. The tests click the result
// directly, so they pass captions of the dialog just shown.
QAbstractButton* buttonWith(QMessageBox* box, const QString& text) {
    for (auto* b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

class UpdatePromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt cannot create a widget without an application object, so it has to exist before the
        // first dialog is shown.
        quorvel::testing::ensureOffscreenApplication();
        // The injected language list names only de-DE, so the German texts expected below do not
        // depend on the machine's locale.
        Loc::useShared(std::make_shared<Loc>(std::make_shared<Defaults>(dir / "defaults.json"), std::nullopt,
                                             [] { return std::vector<std::string>{"de-DE"}; }));
    }
    // The shared Loc would otherwise outlive this fixture and the folder that holds its defaults
    // file.
    void TearDown() override { Loc::useShared(nullptr); }
    quorvel::testing::TempDir dir;
    int installs = 0, restarts = 0;
    // The callbacks only count, so a click has no effect beyond a number the test can compare.
    UpdatePrompt prompt{{.install = [this] { ++installs; }, .restart = [this] { ++restarts; }}};
};

}  // namespace

TEST_F(UpdatePromptTest, eachAnswerShowsItsTextAndButtons) {
    struct Case {
        Updater::Answer answer;
        QString text;
        QString detail;
        QStringList buttons;  // sorted
    };
    // An answer is kind, version, reason. The version ends up in the main text, a failure's reason
    // in the detail below it.
    const Case cases[] = {
        {{Kind::upToDate, {}, {}}, "Quorvel Empfänger ist auf dem neuesten Stand.", "", {"OK"}},
        {{Kind::failed, {}, "HTTP-Status 500"}, "Die Suche nach Updates ist fehlgeschlagen.", "HTTP-Status 500", {"OK"}},
        {{Kind::offered, "0.9", {}}, "Version 0.9 ist verfügbar.", "", {"Installieren", "Später"}},
        {{Kind::installed, "0.9", {}}, "Version 0.9 ist installiert.",
         "Starte Quorvel Empfänger neu, um sie zu verwenden.", {"Neu starten", "Später"}},
    };
    for (const auto& c : cases) {
        prompt.show(c.answer);
        QMessageBox* box = prompt.dialog();
        ASSERT_TRUE(box) << c.text.toStdString();
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), c.text);
        EXPECT_EQ(box->informativeText(), c.detail);
        EXPECT_EQ(buttonTexts(box), c.buttons) << c.text.toStdString();
    }
    // A cancelled authorisation was the user's own no: nothing new is shown.
    QMessageBox* before = prompt.dialog();
    // The dialog of the last case is still the current one, so an unchanged pointer shows that no
    // new box replaced it.
    prompt.show({Kind::cancelled, {}, {}});
    EXPECT_EQ(prompt.dialog(), before);
}

// Versions and reasons come from the feed's server.
TEST_F(UpdatePromptTest, whatTheServerSaysIsShownAsPlainText) {
    const std::string markup = "<a href=\"https://example.invalid\">0.9</a><br><font size=7>x</font>";
    for (const Updater::Answer& answer :
         {Updater::Answer{Kind::offered, markup, {}}, Updater::Answer{Kind::failed, {}, markup}}) {
        prompt.show(answer);
        QMessageBox* box = prompt.dialog();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // The reason of a failure goes into the informative text, which has a label of its own.
        // The box's text format alone would not prove that label plain, so each label with text is
        // checked.
        const auto labels = box->findChildren<QLabel*>();
        ASSERT_FALSE(labels.empty());
        for (QLabel* label : labels) {
            if (label->text().isEmpty()) continue;  // the icon
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

TEST_F(UpdatePromptTest, installAndRestartRunOnlyOnTheirButton) {
    prompt.show({Kind::offered, "0.9", {}});
    buttonWith(prompt.dialog(), "Später")->click();
    EXPECT_EQ(installs, 0);
    // A click on a button closes a message box, so the offer has to be shown again before the
    // other button can be tried.
    prompt.show({Kind::offered, "0.9", {}});
    buttonWith(prompt.dialog(), "Installieren")->click();
    EXPECT_EQ(installs, 1);

    prompt.show({Kind::installed, "0.9", {}});
    buttonWith(prompt.dialog(), "Neu starten")->click();
    EXPECT_EQ(restarts, 1);
    // Still 1 from the earlier click: restarting does not run the install callback as well.
    EXPECT_EQ(installs, 1);
}
