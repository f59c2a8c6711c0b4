// Child processes that crash after installing the handlers leave a report in
// the log and a crash report that the diagnostics answer then carries.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "system/Diagnostics.h"
#include "base/Log.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the crash program under `home`; its wait status.
int runCrashing(const fs::path& home, const std::string& how) {
    quorvel::testing::ChildProcess crash(
        {QUORVEL_CRASH_PROGRAM, how}, {"HOME=" + home.string()});
    return crash.wait().value_or(-1);
}

struct Crash {
    std::string how;
    int signal;
    std::string headline;
    std::string function;  // must be named in the backtrace
};

}  // namespace

TEST(CrashLogger, dyingChildLeavesReportInLogAndAsCrashReport) {
    const Crash crashes[] = {
        {"null", SIGSEGV, "ABSTURZ: SIGSEGV: Speicherzugriffsfehler an Adresse 0x0\n", "crashThroughNullPointer"},
        {"abort", SIGABRT, "ABSTURZ: SIGABRT: Programm abgebrochen\n", "crashThroughAbort"},
        {"throw", SIGABRT, "ABSTURZ: std::runtime_error: Testfehler\n", "crashThroughUncaughtException"},
        {"thread", SIGABRT, "ABSTURZ: std::logic_error: Testfehler im Faden\n", "crashInAnotherThread"},
    };
    for (const auto& c : crashes) {
        SCOPED_TRACE(c.how);
        quorvel::testing::TempDir home;
        fs::path logs = home.path() / ".local/state/Quorvel";
        fs::create_directories(logs);
        std::ofstream(logs / "Quorvel.log") << "12:00:00.000 eine Zeile davor\n";

        int status = runCrashing(home.path(), c.how);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        std::string text = read(logs / "Quorvel.log");
        EXPECT_TRUE(text.starts_with("12:00:00.000 eine Zeile davor\n" + c.headline)) << text;
        EXPECT_NE(text.find(c.function), std::string::npos) << text;
        // The frames go on to where the thread began.
        EXPECT_NE(text.find(c.how == "thread" ? "libstdc++" : "main+"), std::string::npos) << text;
        EXPECT_EQ(text.find("ABSTURZ", 1 + text.find("ABSTURZ")), std::string::npos) << "once only";

        std::vector<fs::path> reports;
        for (const auto& e : fs::directory_iterator(logs / "DiagnosticReports")) reports.push_back(e.path());
        ASSERT_EQ(reports.size(), 1u);
        std::string name = reports[0].filename().string();
        EXPECT_TRUE(name.starts_with("Quorvel-") && name.ends_with(".crash")) << name;
        struct stat st {};
        ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a report holds what the log holds";
        std::string report = read(reports[0]);
        EXPECT_TRUE(report.starts_with("Programm: Quorvel Empfänger ")) << report;
        EXPECT_NE(report.find("\n\n" + c.headline), std::string::npos) << report;
        EXPECT_NE(report.find(c.function), std::string::npos) << report;

        // What a sender asking for diagnostics now gets.
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        Log::Testing::reset();
        auto answer = Diagnostics::collect();
        ASSERT_EQ(answer.crashes.size(), 1u);
        EXPECT_EQ(answer.crashes[0], "=== " + name + "\n" + report);
        EXPECT_NE(answer.log.find(c.headline), std::string::npos);
    }
}

// A crash writes into the log under the log's own rules: a link in its place
// is not followed, so the file it names is left as it was.
TEST(CrashLogger, aLinkInTheLogsPlaceTakesNoReport) {
    quorvel::testing::TempDir home;
    const fs::path logs = home.path() / ".local/state/Quorvel";
    fs::create_directories(logs);
    const fs::path elsewhere = home.path() / "fremd.txt";
    std::ofstream(elsewhere) << "fremd\n";
    fs::create_symlink(elsewhere, logs / "Quorvel.log");

    const int status = runCrashing(home.path(), "abort");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(read(elsewhere), "fremd\n");
    EXPECT_TRUE(fs::is_symlink(logs / "Quorvel.log"));
    // The crash report itself is still there.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs / "DiagnosticReports"), {}), 1);
}
