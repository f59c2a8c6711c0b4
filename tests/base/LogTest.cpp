/*
 * Drives the logger against a temporary home folder and compares what reaches the log file, the
 * mirror and standard error. The fixture points HOME at that folder, resets the logger so that it
 * starts anew, and collects mirrored messages under a mutex. Tests prepare the file or folder
 * first, then log, then drain the queue before they look at the result. Where one test plays
 * through several starts, it resets the logger between them. The last test runs in a process of
 * its own, because it watches what the logger does while the program ends.
 */
#include "base/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        // Comes after the environment changes, so that the log's path is worked out from the new
        // HOME and not from that of the test before.
        Log::Testing::reset();
        Log::Testing::setMirror([this](std::string_view m) {
            // Messages can come from several threads at once, as in the test with eight of them,
            // so the vector is only touched under the lock.
            std::lock_guard lock(mutex);
            mirrored.emplace_back(m);
        });
    }
    void TearDown() override {
        // The mirror captures this fixture, so it is taken away before the members it writes to
        // are destroyed.
        Log::Testing::setMirror(nullptr);
        ::unsetenv("XDG_STATE_HOME");
        Log::Testing::reset();
    }

    std::filesystem::path file() const { return home / ".local/state/Quorvel/Quorvel.log"; }
    std::string contents() {
        // Lines are queued and written later; without the drain the read could miss the newest
        // ones. A file that does not exist reads as an empty string.
        Log::Testing::drain();
        std::ifstream in(file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir home;
    std::mutex mutex;
    std::vector<std::string> mirrored;
};

// The local date and time, ISO 8601.
const std::regex stampedLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\d (.*)$)");

// Gives the permission bits with the setuid, setgid and sticky bits. A path that cannot be
// examined gives 0, which then fails the comparison with the expected mode. Links are followed.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(LogTest, firstMessageCreatesFolderAndFileWithOneStampedLine) {
    ASSERT_FALSE(std::filesystem::exists(home / ".local"));
    Log::info("Empfänger startet → jetzt");
    std::string text = contents();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::smatch m;
    // A named copy, because the match results keep iterators into the string and must not outlive
    // it.
    std::string line = text.substr(0, text.size() - 1);
    ASSERT_TRUE(std::regex_match(line, m, stampedLine)) << text;
    EXPECT_EQ(m[1], "Empfänger startet → jetzt");  // stored as UTF-8, unchanged
    EXPECT_EQ(Log::Testing::file(), file());
    // The stamp is the date and time of the call, local.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    EXPECT_EQ(line.substr(0, 10), date);
    // Private: the log names peers and their addresses.
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(LogTest, stateFolderFollowsAnAbsoluteXdgStateHomeOnly) {
    const std::pair<std::string, std::filesystem::path> cases[] = {
        {(home / "state").string(), home / "state/Quorvel/Quorvel.log"},
        {"relativ/state", file()},  // not absolute: means nothing
        {"", file()},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv("XDG_STATE_HOME", value.c_str(), 1);
        // Each case is a new start: the path is asked for only after the changed variable and a
        // reset. A relative or empty value has to give the same path as no value.
        Log::Testing::reset();
        EXPECT_EQ(Log::Testing::file(), expected) << value;
    }
}

TEST_F(LogTest, anExistingLogOpenToOthersBecomesPrivate) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "alt\n";
    ::chmod(file().c_str(), 0644);
    ::chmod(file().parent_path().c_str(), 0755);
    // The file and folder were opened up after the fixture's reset, so it is this first message
    // that must tighten both modes, and it must append rather than replace the old line.
    Log::info("neu");
    EXPECT_TRUE(contents().starts_with("alt\n"));
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
}

TEST_F(LogTest, atStartAnOversizedLogKeepsItsNewestWholeLines) {
    // 10,000,010 bytes in lines of ten: "0000000 x\n", "0000001 x\n", ...
    auto writeLines = [&](std::size_t count) {
        std::filesystem::create_directories(file().parent_path());
        // Opening truncates, so every call leaves exactly the requested lines and removes what was
        // logged before.
        std::ofstream out(file(), std::ios::binary);
        char line[16];
        for (std::size_t i = 0; i < count; ++i) {
            // Seven digits, a space, an x and a newline make ten bytes for each number up to
            // 1,000,000, so sizes and offsets below follow from the line number.
            std::snprintf(line, sizeof line, "%07zu x\n", i);
            out << line;
        }
    };
    writeLines(1'000'001);
    Log::info("danach");
    std::string text = contents();
    // The newest megabyte begins with a whole line; the cut one is gone.
    ASSERT_TRUE(text.starts_with("0900001 x\n")) << text.substr(0, 40);
    EXPECT_NE(text.find("1000000 x\n"), std::string::npos);
    // The 64 bytes leave room for the new line, which takes 31: a stamp of 23 characters, a space,
    // the word and a newline.
    EXPECT_LE(text.size(), Log::trimTo + 64);
    EXPECT_TRUE(text.ends_with(" danach\n"));
    EXPECT_EQ(text.find("1000000 x\n"), Log::trimTo - 10) << "the newest old line stays just before the new one";
    EXPECT_EQ(modeOf(file()), 0600u);

    // Only at start: a log that grows beyond the limit while running stays whole.
    writeLines(1'000'001);
    // No reset before this message, so it belongs to the same run as the one before and must not
    // trigger the trimming.
    Log::info("weiter");
    EXPECT_GT(contents().size(), Log::trimAbove);

    // At the limit itself nothing is cut.
    writeLines(1'000'000);
    // Makes the next message a start again, now with a file of exactly 10,000,000 bytes.
    Log::Testing::reset();
    Log::info("genau");
    EXPECT_TRUE(contents().starts_with("0000000 x\n"));
}

TEST_F(LogTest, linesKeepTheirTextExactly) {
    Log::info("");
    Log::info("zwei\nZeilen");
    Log::info("100 % \"roh\" \\n");
    std::string text =
        std::regex_replace(contents(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\d )"), "T ");
    // An empty message still gets a stamped line. A newline inside a message is written as it is,
    // so the second half of that message stands on a line without a stamp. Percent signs, quotes
    // and backslashes are not interpreted.
    EXPECT_EQ(text, "T \nT zwei\nZeilen\nT 100 % \"roh\" \\n\n");
}

TEST_F(LogTest, mirrorCarriesTheMessageWithoutStamp) {
    Log::info("Hallo");
    // There is no drain before this, so the mirror must have been called by the time the logging
    // call returns.
    std::lock_guard lock(mutex);
    EXPECT_EQ(mirrored, (std::vector<std::string>{"Hallo"}));
}

TEST_F(LogTest, deletedFileIsRecreatedByTheNextLine) {
    Log::info("eins");
    // Called only for its drain: the first line has to be on disk before the file is removed, or
    // it could turn up in the new one.
    contents();
    std::filesystem::remove(file());
    Log::info("zwei");
    std::string text = contents();
    // The stamp is 23 characters long, ten for the date, one for the T and twelve for the time
    // with milliseconds. Comparing all the rest also shows that the first line did not come back.
    EXPECT_EQ(text.substr(23), " zwei\n");
}

TEST_F(LogTest, whatCannotTakeTheLinesIsSaidOnceAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* said;
    };
    // The cases capture this path by reference, so it is declared before them and outlives them.
    const std::filesystem::path log = file();
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directories(log); }, "Log-Datei nicht beschreibbar: "},
        {"a link to /dev/zero",
         [&] {
             std::filesystem::create_directories(log.parent_path());
             // Writing to this device succeeds, so no write error would ever reveal it; the
             // complaint has to come from a look at the kind of file.
             std::filesystem::create_symlink("/dev/zero", log);
         },
         "Log-Datei ist keine gewöhnliche Datei: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home / ".local");
        c.make();
        // Comes after the obstacle is in place and makes the complaint due again; otherwise the
        // second case would stay silent because of the first.
        Log::Testing::reset();
        {
            std::lock_guard lock(mutex);
            mirrored.clear();
        }
        ::testing::internal::CaptureStderr();
        Log::info("verloren");
        Log::info("auch verloren");
        // The complaint may come from the queue, so it has to be written before the capture of
        // standard error ends.
        Log::Testing::drain();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Two lost messages must give one complaint. Only the folder case carries the system's
        // error text; the link is turned down for what it is, without an error number.
        EXPECT_EQ(err, "Quorvel: " + std::string(c.said) + log.string() +
                           (std::string(c.said).ends_with("beschreibbar: ") ? ": Is a directory" : "") + "\n");
        std::lock_guard lock(mutex);
        EXPECT_EQ(mirrored.size(), 2u) << "the mirror does not depend on the file";
    }
    // The link is still a link to the device, untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(log));
}

// What is in the log's place may have been put there to have the program
// write into, or change, a file or folder that is not its log.
TEST_F(LogTest, linksHardLinksAndForeignFilesInTheLogsPlaceGetNoLines) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& elsewhere)> make;
        std::string said;
        // Set for the case that gives a file to another user, which an ordinary user may not do;
        // the loop skips it then.
        bool needsRoot = false;
    };
    const std::filesystem::path log = file();
    const std::filesystem::path folder = log.parent_path();
    const Case cases[] = {
        {"a link to another file",
         [&](const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(folder);
             std::filesystem::create_symlink(elsewhere, log);
         },
         "Log-Datei ist keine gewöhnliche Datei: " + log.string()},
        {"a second name of another file",
         [&](const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(folder);
             // A hard link shares the inode with the other file, so a line or a mode change
             // through the log's name would show up in that file.
             std::filesystem::create_hard_link(elsewhere, log);
         },
         "Log-Datei hat mehr als einen Namen: " + log.string()},
        {"a file of another user",
         [&](const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(folder);
             std::filesystem::copy_file(elsewhere, log);
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         "Log-Datei gehört einem anderen Benutzer: " + log.string(), true},
        {"a link in the folder's place",
         [&](const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(folder.parent_path());
             // Links the whole folder. The file in the target has the log's own file name, so
             // following the link would land in it.
             std::filesystem::create_directory_symlink(elsewhere.parent_path(), folder);
         },
         "Log nur im Systemprotokoll: " + folder.string() + " ist ein Verweis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(home / ".local");
        std::filesystem::remove_all(home / "elsewhere");
        std::filesystem::create_directories(home / "elsewhere");
        ::chmod((home / "elsewhere").c_str(), 0755);
        const std::filesystem::path elsewhere = home / "elsewhere" / "Quorvel.log";
        // Content and modes differ from what the log would leave behind: it would append, and
        // would set 0600 on the file and 0700 on the folder. The checks at the end of the loop
        // detect either.
        std::ofstream(elsewhere) << "fremd\n";
        ::chmod(elsewhere.c_str(), 0644);
        c.make(elsewhere);
        Log::Testing::reset();
        ::testing::internal::CaptureStderr();
        Log::info("nicht hinein");
        Log::info("auch nicht");
        Log::Testing::drain();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorvel: " + c.said + "\n");
        std::ifstream in(elsewhere);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fremd\n");
        EXPECT_EQ(modeOf(elsewhere), 0644u);
        EXPECT_EQ(modeOf(elsewhere.parent_path()), 0755u);
    }
}

TEST_F(LogTest, aStateFolderOfAnotherUserGetsNoLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    std::filesystem::create_directories(file().parent_path());
    // Done before the first message, so the log meets the foreign folder when it first tries to
    // open its file.
    ASSERT_EQ(::chown(file().parent_path().c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    Log::info("nicht dort");
    Log::Testing::drain();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorvel: Log nur im Systemprotokoll: " +
                                                            file().parent_path().string() +
                                                            " gehört einem anderen Benutzer\n");
    EXPECT_FALSE(std::filesystem::exists(file()));
    // With no usable folder the log reports an empty path instead of one it does not write to.
    EXPECT_TRUE(Log::Testing::file().empty());
}

TEST_F(LogTest, concurrentLinesAreNeverTornOrMerged) {
    // The thread number must stay a single digit, since the pattern below allows just one.
    // Together they give 1000 messages.
    constexpr int threads = 8, perThread = 125;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                Log::info("Faden " + std::to_string(t) + " Zeile " + std::to_string(i) + " äöü");
        });
    }
    // All logging calls have returned before the drain in contents(), so no line can be queued
    // after it.
    for (auto& p : pool) p.join();
    std::stringstream text(contents());
    std::string line;
    std::set<std::string> seen;
    std::vector<int> last(threads, -1);
    const std::regex body(R"(Faden (\d) Zeile (\d+) äöü)");
    while (std::getline(text, line)) {
        std::smatch m, b;
        ASSERT_TRUE(std::regex_match(line, m, stampedLine)) << line;
        // Copied into a string of its own, because the second match keeps iterators into it.
        std::string msg = m[1];
        ASSERT_TRUE(std::regex_match(msg, b, body)) << line;
        int t = std::stoi(b[1]), i = std::stoi(b[2]);
        EXPECT_GT(i, last[t]) << "lines of one thread stay in call order";
        last[t] = i;
        seen.insert(msg);
    }
    // All messages differ, so 1000 distinct ones mean that none was lost.
    EXPECT_EQ(seen.size(), std::size_t(threads * perThread));
}

namespace {

// Globals, because an exit handler takes no arguments. The path is constructed before the handler
// is registered, so it is destroyed only after the handler has run.
std::filesystem::path exitHome;
int exitErr[2] = {-1, -1};

// Counts how often standard error said the file cannot take lines and ends
// the process with 0 when it was once.
void countComplaintsAndEnd() {
    // Logs once more while the program is ending; this is the line that must not bring a second
    // complaint.
    Log::info("nach dem Ende");
    Log::Testing::drain();
    std::string err(1 << 16, '\0');
    // The write end is still open in this process, so a blocking read of an empty pipe would hang.
    // The pipe is non-blocking, and an empty one gives -1, which the next line turns into an empty
    // text.
    const ssize_t n = ::read(exitErr[0], err.data(), err.size());
    err.resize(n > 0 ? std::size_t(n) : 0);
    int count = 0;
    for (auto at = err.find("Log-Datei nicht beschreibbar"); at != std::string::npos;
         at = err.find("Log-Datei nicht beschreibbar", at + 1))
        ++count;
    std::error_code ec;
    std::filesystem::remove_all(exitHome, ec);
    // Ends at once, without further handlers or destructors. No complaint gives 10 and two give
    // 12, which keeps both apart from the 2 of a failed setup.
    std::_Exit(count == 1 ? 0 : 10 + count);
}

// A log whose file is a folder; a line, then the end of the program.
void logIntoAFolderAndExit() {
    exitHome = std::filesystem::temp_directory_path() / ("quorvel-log-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(exitHome / ".local/state/Quorvel/Quorvel.log");
    ::setenv("HOME", exitHome.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    // Standard error into a pipe this process reads itself at the end.
    if (::pipe2(exitErr, O_NONBLOCK) != 0 || ::dup2(exitErr[1], 2) < 0) std::_Exit(2);
    // The log's queue exists before the handler, which therefore runs after
    // whatever the first complaint leaves to be destroyed at exit.
    (void)Log::path();
    // Handlers and static destructors run in reverse order of registration and construction, so
    // the place of this call decides what is already gone when the handler runs.
    std::atexit(countComplaintsAndEnd);
    Log::info("verloren");
    Log::Testing::drain();
    // The handler replaces this status with its own, so a 1 would mean that it never got to its
    // end.
    std::exit(1);
}

}  // namespace

// The log's queue may still write while static objects go away at exit: a
// line that cannot reach the file then must still find what was last said
// (a destroyed copy said it again, or worse).
TEST(LogExitDeathTest, aLineThatCannotBeWrittenWhileTheProgramEndsIsStillSaidOnlyOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as a program starts
    // The exit code carries the whole result; the empty pattern accepts whatever is on standard
    // error.
    EXPECT_EXIT(logIntoAFolderAndExit(), ::testing::ExitedWithCode(0), "");
}
