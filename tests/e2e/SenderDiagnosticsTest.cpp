// The development sender asks a real display session for diagnostics after
// the accept and prints what the receiver's log and crash folder hold.

#include <gtest/gtest.h>

#include <fstream>

#include "SenderProgramFixture.h"
#include "session/DisplaySession.h"
#include "system/Diagnostics.h"
#include "base/Log.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Runs the sender program against this process and checks its printed lines and exit code when it
// asks for diagnostics. SetUp replaces the gate's hello handler with one that builds a
// DisplaySession whose diagnostics callback calls Diagnostics::collect(). The tests fill the log
// and the crash folder first, then launch the sender and confirm the pairing. The last test uses
// the plain fixture and cuts the connection in place of an answer.
class SenderDiagnosticsTest : public SenderProgramTest {
protected:
    void SetUp() override {
        SenderProgramTest::SetUp();
        // In place of the stand-in session: the real one, with nothing to
        // show on and the real diagnostics.
        gate->onHello = [this](const std::shared_ptr<PeerConnection>& pc, const DeviceInfo& info, Intent) {
            admitted.push_back(info);
            DisplaySession::Parts parts;
            parts.diagnostics = [] {
                DiagnosticsReport report = Diagnostics::collect();
                return Control::Diagnostics{std::move(report.log), std::move(report.crashes)};
            };
            auto session = DisplaySession::make(pc, info, std::move(parts));
            // Started before the accept is sent, so the session is already running when the accept
            // makes the sender ask.
            session->start();
            displays.push_back(session);
            pc->send(Control::Accept{receiverInfo, 0.5f, 0.25f});
        };
    }
    void TearDown() override {
        // Sessions end before the base fixture takes down what they were built on.
        for (auto& d : displays) d->stop();
        displays.clear();
        SenderProgramTest::TearDown();
    }

    std::vector<std::shared_ptr<DisplaySession>> displays;
};

TEST_F(SenderDiagnosticsTest, theLogsLastLinesAndTheCrashReportNamesArePrinted) {
    const auto logFile = Log::path();
    std::ofstream(logFile, std::ios::app) << "10:00:00.000 Zeile vor der Sitzung\n";
    std::filesystem::create_directories(logFile.parent_path() / "DiagnosticReports");
    std::ofstream(logFile.parent_path() / "DiagnosticReports" / "Quorvel-2026-12-24-051500.crash")
        << "ABSTURZ: SIGSEGV: Speicherzugriffsfehler an Adresse 0x0\n";
    // Same folder and ending as the report above but a foreign prefix, so a listing that filtered
    // by ending alone would fail the test.
    std::ofstream(logFile.parent_path() / "DiagnosticReports" / "Fremd-2026-12-24-051500.crash") << "nicht unseres\n";

    auto p = launch({"--confirm", "--diagnostics", "1000"});
    confirmOnReceiver();
    EXPECT_EQ(p->exitCode(*main), 0);
    // The text stops before the byte count, which depends on whatever else the log holds.
    EXPECT_TRUE(hasLine(*p, "Diagnose: Log ")) << "no answer printed";
    EXPECT_TRUE(hasLine(*p, "  10:00:00.000 Zeile vor der Sitzung"));
    EXPECT_TRUE(hasLine(*p, "Absturzbericht: Quorvel-2026-12-24-051500.crash"));
    EXPECT_FALSE(hasLine(*p, "Absturzbericht: Fremd"));
    EXPECT_TRUE(hasLine(*p, "Fertig: angenommen von " + computerName));
}

TEST_F(SenderDiagnosticsTest, aLineCountLimitsTheLogLines) {
    std::ofstream(Log::path(), std::ios::app) << "a\nb\nc\nd\n";
    auto p = launch({"--confirm", "--diagnostics", "2"});
    confirmOnReceiver();
    EXPECT_EQ(p->exitCode(*main), 0);
    // The sender indents log lines by two spaces, which tells them from its other output; of the
    // four lines appended, two may appear.
    std::size_t logLines = 0;
    for (const auto& l : p->lines()) logLines += l.starts_with("  ");
    EXPECT_EQ(logLines, 2u);
}

// The stand-in session of the plain fixture never answers.
TEST_F(SenderProgramTest, aConnectionEndingBeforeTheDiagnosticsArriveIsAFailure) {
    auto p = launch({"--confirm", "--diagnostics"});
    confirmOnReceiver();
    // Closing before the request has arrived would test a connection lost earlier, not a missing
    // answer.
    ASSERT_TRUE(runUntil(*main, [&] {
        if (sessions.empty()) return false;
        for (const auto& c : sessions[0]->controlsSeen())
            if (c.is<Control::RequestDiagnostics>()) return true;
        return false;
    }));
    sessions[0]->pc->close();
    EXPECT_EQ(p->exitCode(*main), 1);
    EXPECT_TRUE(hasLine(*p, "Fertig: fehlgeschlagen: Keine Diagnose erhalten."));
}

}  // namespace
