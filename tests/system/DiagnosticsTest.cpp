/*
 * Checks how Diagnostics gathers the log tail and crash reports for a peer, prunes old reports,
 * and stores what a peer sent. The fixture builds a log folder in a temporary home, and tests fill
 * it with files of chosen ages, because the choice of reports depends on modification time. Many
 * cases put links, pipes, folders or devices where plain files belong and expect them to be
 * skipped without losing the rest. The storing tests then read the files back and compare the log
 * lines.
 */
#include "system/Diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "support/CapturedLog.h"
#include "base/Log.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

class DiagnosticsTest : public ::testing::Test {
protected:
    // Spelled out here rather than asked of Diagnostics, so a change of location fails the tests.
    fs::path logs() const { return log.home.path() / ".local/state/Quorvel"; }
    fs::path reports() const { return logs() / "DiagnosticReports"; }

    // A file with the given bytes, modified `age` seconds before a fixed moment.
    void write(const fs::path& file, const std::string& bytes, int age = 0) {
        // The temporary stream closes at the end of its statement. Setting the time has to come
        // after that, or the write would overwrite it with the current time.
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        fs::last_write_time(file, base - std::chrono::seconds(age));
    }
    // A larger age means an older report, and a negative one lies after `base`. Without a text,
    // the content names the file, so a result shows which report it came from.
    void report(const std::string& name, int age, const std::string& text = "") {
        write(reports() / name, text.empty() ? "Bericht " + name : text, age);
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    quorvel::testing::CapturedLog log;
    // Taken once per test, so ages compare exactly however long writing the files takes.
    fs::file_time_type base = fs::file_time_type::clock::now();
};

}  // namespace

TEST(DecodeUtf8, replacesEachBrokenPieceWithOneReplacementCharacter) {
    // Bytes that begin a valid character but break off count as one piece: E2 82 gives one
    // replacement. Bytes that can never begin or continue one count singly: C0 AF gives two, and
    // ED A0 80 gives three because A0 may not follow ED. The literal "a\xFF" "b" is split because
    // the b would otherwise be read as part of the hex escape, and the explicit length 6 keeps the
    // text after the NUL.
    struct Case {
        std::string bytes, expected;
    } cases[] = {
        {"", ""},
        {"Grüße → 😀", "Grüße → 😀"},
        {"ab\xE2\x82", "ab" + fffd},                  // a character cut at the end
        {"\xF0\x9F\x98x", fffd + "x"},                // cut in the middle
        {"\x82\xAC rest", fffd + fffd + " rest"},     // the tail of a character
        {"\xC0\xAF", fffd + fffd},                    // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"a\xFF" "b", "a" + fffd + "b"},
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(Diagnostics::decodeUtf8(c.bytes), c.expected) << c.bytes;
}

TEST_F(DiagnosticsTest, logIsTheLastBytesAndACutCharacterBecomesReplacement) {
    // 333,333 three-byte characters and one more byte: the 300,000-byte tail
    // starts two bytes into a character.
    std::string bytes;
    for (int i = 0; i < 333'333; ++i) bytes += "€";
    bytes += "!";
    // Guards the arithmetic below, which holds only if the euro sign takes three bytes in this
    // source.
    ASSERT_EQ(bytes.size(), 1'000'000u);
    write(logs() / "Quorvel.log", bytes);

    auto result = Diagnostics::collect();
    // The tail starts at byte 700,000 = 3 * 233,333 + 1, just past the first byte of a character.
    // The two continuation bytes left at 700,000 and 700,001 each become a replacement, and whole
    // characters resume at 700,002.
    EXPECT_EQ(result.log, fffd + fffd + bytes.substr(700'002));
    EXPECT_TRUE(result.crashes.empty());

    write(logs() / "Quorvel.log", "kurz\n");
    EXPECT_EQ(Diagnostics::collect().log, "kurz\n");
}

TEST_F(DiagnosticsTest, linksInTheLogFolderSendNothingOfWhatTheyName) {
    write(log.home.path() / "geheim.txt", "nicht für die Gegenstelle\n");
    fs::create_directories(reports());
    fs::create_symlink(log.home.path() / "geheim.txt", logs() / "Quorvel.log");
    fs::create_symlink(log.home.path() / "geheim.txt", reports() / "Quorvel-link.crash");
    // An ordinary report beside the links shows that a link is passed over without ending the
    // collection.
    report("Quorvel-a.crash", 10);
    auto result = Diagnostics::collect();
    EXPECT_EQ(result.log, "");
    EXPECT_EQ(result.crashes, (std::vector<std::string>{"=== Quorvel-a.crash\nBericht Quorvel-a.crash"}));
}

// Of our reports, the ages 10, 20 and 30 make up the three, in that order and not in the order of
// creation or name. The prefix matches in any case, and .ips, .hang and .diag count as well as
// .crash.
TEST_F(DiagnosticsTest, newestThreeMatchingReportsNewestFirstAnyCase) {
    report("Quorvel-1.crash", 50);
    report("quorvel_2.ips", 10);
    report("Quorvel-3.hang", 20);
    report("Other-0.crash", 1);  // newest, but not ours
    report("QUORVEL-4.diag", 30);
    report(".Quorvel-5.crash", 40);

    auto result = Diagnostics::collect();
    EXPECT_EQ(result.log, "");  // no log file; the reports still come
    EXPECT_EQ(result.crashes, (std::vector<std::string>{"=== quorvel_2.ips\nBericht quorvel_2.ips",
                                                        "=== Quorvel-3.hang\nBericht Quorvel-3.hang",
                                                        "=== QUORVEL-4.diag\nBericht QUORVEL-4.diag"}));
}

TEST_F(DiagnosticsTest, unreadableReportIsLeftOutNotReplaced) {
    // Pipe, folder and Quorvel-a are the newest three. The first two yield nothing, and Quorvel-b
    // and Quorvel-c do not move up into their places, so a single report remains.
    report("Quorvel-a.crash", 10);
    report("Quorvel-b.crash", 20);
    report("Quorvel-c.crash", 30);
    // Newest of all, yet unreadable: a pipe (opening it must not wait for a
    // writer) and, second, a folder.
    ASSERT_EQ(::mkfifo((reports() / "Quorvel-pipe.crash").c_str(), 0644), 0);
    fs::last_write_time(reports() / "Quorvel-pipe.crash", base);
    fs::create_directory(reports() / "Quorvel-folder.crash");
    fs::last_write_time(reports() / "Quorvel-folder.crash", base - std::chrono::seconds(5));

    auto result = Diagnostics::collect();
    EXPECT_EQ(result.crashes, (std::vector<std::string>{"=== Quorvel-a.crash\nBericht Quorvel-a.crash"}));
}

TEST_F(DiagnosticsTest, longReportIsCutAfterItsHeader) {
    // The limit of 150,000 bytes applies to the content alone; the header line comes on top.
    report("Quorvel-big.crash", 0, std::string(200'000, 'x'));
    auto result = Diagnostics::collect();
    ASSERT_EQ(result.crashes.size(), 1u);
    EXPECT_EQ(result.crashes[0], "=== Quorvel-big.crash\n" + std::string(150'000, 'x'));
}

TEST_F(DiagnosticsTest, missingOrLoopingFolderGivesNoReports) {
    write(logs() / "Quorvel.log", "Zeile\n");
    EXPECT_EQ(Diagnostics::collect().crashes.size(), 0u);

    // The target is relative to the link's own folder and so resolves to the link itself. Opening
    // it fails, and the log must still be delivered.
    fs::create_symlink("DiagnosticReports", reports());  // a folder that points at itself
    auto result = Diagnostics::collect();
    EXPECT_EQ(result.log, "Zeile\n");
    EXPECT_TRUE(result.crashes.empty());
}

TEST_F(DiagnosticsTest, crowdedFolderWithLoopsAndDevicesStaysBounded) {
    fs::create_directories(reports());
    for (int i = 0; i < 10'000; ++i)
        std::ofstream(reports() / ("Quorvel-" + std::to_string(i) + ".crash")) << i;
    // The files from the loop carry their real creation times, which lie after `base`. Ten seconds
    // past `base` puts this one ahead of them, provided the loop takes less time than that.
    report("Quorvel-newest.crash", -10);
    fs::create_symlink("Quorvel-loop.crash", reports() / "Quorvel-loop.crash");
    fs::create_symlink("/dev/zero", reports() / "Quorvel-zero.crash");
    fs::create_symlink("/dev/urandom", reports() / "quorvel-random.crash");

    auto result = Diagnostics::collect();
    // Not an exact count: a link may be chosen and then yield nothing, as unreadable reports do.
    ASSERT_LE(result.crashes.size(), Diagnostics::maxCrashReports);
    ASSERT_FALSE(result.crashes.empty());
    EXPECT_EQ(result.crashes[0], "=== Quorvel-newest.crash\nBericht Quorvel-newest.crash");
    // A header and a short number stay well below 100 bytes, while anything read from an endless
    // device would run up to the content limit.
    for (const auto& c : result.crashes) EXPECT_LT(c.size(), 100u) << c.substr(0, 40);
}

TEST_F(DiagnosticsTest, onlyTheNewestTwentyOfOurReportsStay) {
    fs::create_directories(reports());
    for (int i = 0; i < 10'000; ++i) {
        const std::string name = "Quorvel-" + std::to_string(i) + ".crash";
        std::ofstream(reports() / name) << i;
        // Makes the number in the name the age in seconds, so the reports to keep are those
        // numbered from 0 up.
        fs::last_write_time(reports() / name, base - std::chrono::seconds(i));
    }
    report("Fremd-1.crash", 20'000);  // not ours, however old
    // Has our prefix and is older than every report, yet must survive because it is a folder. It
    // must not count towards the result either.
    fs::create_directory(reports() / "Quorvel-alt-ordner");
    fs::last_write_time(reports() / "Quorvel-alt-ordner", base - std::chrono::seconds(30'000));

    EXPECT_EQ(Diagnostics::pruneReports(reports()), 10'000u - Diagnostics::keptCrashReports);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(reports())) left.insert(e.path().filename().string());
    std::set<std::string> expected{"Fremd-1.crash", "Quorvel-alt-ordner"};
    for (std::size_t i = 0; i < Diagnostics::keptCrashReports; ++i)
        expected.insert("Quorvel-" + std::to_string(i) + ".crash");
    EXPECT_EQ(left, expected);
    // A second run finds exactly the allowed number and removes nothing.
    EXPECT_EQ(Diagnostics::pruneReports(reports()), 0u);
}

// A slash or NUL in a peer's name becomes a dash, so the name stays one path component:
// "../../.bashrc" turns into "..-..-.bashrc". Names that are empty, "." or ".." get a word in
// front, since they would not name a file of their own.
TEST_F(DiagnosticsTest, storeKeepsEachPeersFilesInsideItsFolder) {
    struct Case {
        std::string peer, stem;
    } cases[] = {
        {"Büro/Mac", "Büro-Mac"},
        {"../../.bashrc", "..-..-.bashrc"},
        {"..", "Gegenstelle.."},
        {".", "Gegenstelle."},
        {"", "Gegenstelle"},
        {std::string("Mac\0/x", 6), "Mac--x"},
    };
    fs::path remote = logs() / "Quorvel-Remote";
    for (const auto& c : cases) {
        Diagnostics::store(c.peer, "Log von " + c.stem, {"eins", "zwei"});
        EXPECT_EQ(read(remote / (c.stem + ".log")), "Log von " + c.stem) << c.stem;
        EXPECT_EQ(read(remote / (c.stem + "-crash-1.txt")), "eins") << c.stem;
        EXPECT_EQ(read(remote / (c.stem + "-crash-2.txt")), "zwei") << c.stem;
    }
    // Nothing landed beside the folder or above it.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(log.home.path())) files += e.is_regular_file();
    // Each of the six peers leaves one log and two crash files, so 18 and the program's own log
    // make 19.
    EXPECT_EQ(files, 3 * std::size(cases) + 1);  // and the log itself
    Log::Testing::drain();
    EXPECT_TRUE(fs::exists(logs() / "Quorvel.log"));
}

TEST_F(DiagnosticsTest, storeReplacesEarlierFilesAndLogsCharactersNotBytes) {
    Diagnostics::store("Büro/Mac", "alt, viel länger als der neue Text", {"alt"});
    // Drops the line of the first store, so that only the second one is compared below.
    log.clear();
    // "u" + combining diaeresis is one character a person sees.
    Diagnostics::store("Büro/Mac", "Gru\xCC\x88\xC3\x9F" "e", {});
    EXPECT_EQ(read(logs() / "Quorvel-Remote/Büro-Mac.log"), "Gru\xCC\x88\xC3\x9F" "e");
    // The text is 8 bytes and 6 code points, but 5 characters as seen: G, r, ü, ß, e.
    EXPECT_EQ(log.startingWith("Diagnose von "),
              (std::vector<std::string>{"Diagnose von Büro/Mac gespeichert: Log 5 Zeichen, 0 Absturzberichte"}));
}

TEST_F(DiagnosticsTest, storeThatCannotWriteSaysSoInsteadOfSaved) {
    // A file where the folder belongs: nothing can be written below it.
    write(logs() / "Quorvel-Remote", "kein Ordner");
    Diagnostics::store("Büro", "Log", {"eins"});
    EXPECT_EQ(read(logs() / "Quorvel-Remote"), "kein Ordner");
    EXPECT_TRUE(log.startingWith("Diagnose von Büro gespeichert").empty());
    // Only the start is compared, as the rest of the line varies with the temporary folder.
    EXPECT_EQ(log.startingWith("Diagnose von Büro nicht gespeichert in ").size(), 1u);
}
