#include "base/Log.h"

#include <gtest/gtest.h>

#include <fstream>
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
        Log::Testing::reset();
        Log::Testing::setMirror([this](std::string_view m) {
            std::lock_guard lock(mutex);
            mirrored.emplace_back(m);
        });
    }
    void TearDown() override { Log::Testing::setMirror(nullptr); }

    std::filesystem::path file() const { return home / "Library/Logs/Quorvel.log"; }
    std::string contents() {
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

const std::regex stampedLine(R"(^\d\d:\d\d:\d\d\.\d\d\d (.*)$)");

}  // namespace

TEST_F(LogTest, firstMessageCreatesFolderAndFileWithOneStampedLine) {
    ASSERT_FALSE(std::filesystem::exists(home / "Library"));
    Log::info("Empfänger startet → jetzt");
    std::string text = contents();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::smatch m;
    std::string line = text.substr(0, text.size() - 1);
    ASSERT_TRUE(std::regex_match(line, m, stampedLine)) << text;
    EXPECT_EQ(m[1], "Empfänger startet → jetzt");  // stored as UTF-8, unchanged
    EXPECT_EQ(Log::Testing::file(), file());
}

TEST_F(LogTest, linesKeepTheirTextExactly) {
    Log::info("");
    Log::info("zwei\nZeilen");
    Log::info("100 % \"roh\" \\n");
    std::string text = std::regex_replace(contents(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d )"), "T ");
    EXPECT_EQ(text, "T \nT zwei\nZeilen\nT 100 % \"roh\" \\n\n");
}

TEST_F(LogTest, mirrorCarriesTheMessageWithoutStamp) {
    Log::info("Hallo");
    std::lock_guard lock(mutex);
    EXPECT_EQ(mirrored, (std::vector<std::string>{"Hallo"}));
}

TEST_F(LogTest, deletedFileIsRecreatedByTheNextLine) {
    Log::info("eins");
    contents();
    std::filesystem::remove(file());
    Log::info("zwei");
    std::string text = contents();
    EXPECT_EQ(text.substr(12), " zwei\n");
}

TEST_F(LogTest, unwritableFileIsSwallowed) {
    std::filesystem::create_directories(file());  // a folder where the file should be
    Log::info("verloren");
    Log::Testing::drain();
    std::lock_guard lock(mutex);
    EXPECT_EQ(mirrored.size(), 1u) << "the mirror does not depend on the file";
}

TEST_F(LogTest, concurrentLinesAreNeverTornOrMerged) {
    constexpr int threads = 8, perThread = 125;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                Log::info("Faden " + std::to_string(t) + " Zeile " + std::to_string(i) + " äöü");
        });
    }
    for (auto& p : pool) p.join();
    std::stringstream text(contents());
    std::string line;
    std::set<std::string> seen;
    std::vector<int> last(threads, -1);
    const std::regex body(R"(Faden (\d) Zeile (\d+) äöü)");
    while (std::getline(text, line)) {
        std::smatch m, b;
        ASSERT_TRUE(std::regex_match(line, m, stampedLine)) << line;
        std::string msg = m[1];
        ASSERT_TRUE(std::regex_match(msg, b, body)) << line;
        int t = std::stoi(b[1]), i = std::stoi(b[2]);
        EXPECT_GT(i, last[t]) << "lines of one thread stay in call order";
        last[t] = i;
        seen.insert(msg);
    }
    EXPECT_EQ(seen.size(), std::size_t(threads * perThread));
}
