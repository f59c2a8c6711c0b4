/*
 * Checks a store that keeps a private X25519 key and a list of paired devices as two files in one
 * folder. The fixture gives each test its own home folder, a virtual clock and a record of the log
 * lines. A typical test prepares the folder, opens a store on it, changes the list, and then
 * compares memory, the files and often a second store that reads the same folder. Change
 * notifications wait in the main queue, so tests run that queue before they count them. The last
 * test kills a separate writer process at random moments and inspects what it left.
 */
#include "trust/Trust.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "protocol/Base64.h"
#include "settings/Defaults.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"
#include "base/Log.h"

// POSIX leaves this declaration to the program. startWriter passes it on, so the writer inherits
// the environment, including the HOME that SetUp sets.
extern char** environ;

using namespace quorvel;
using quorvel::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace quorvel {
// Readable failures instead of byte dumps.
void PrintTo(const TrustedPeer& p, std::ostream* os) {
    *os << "{" << p.id << ", key " << Base64::encode(p.key) << ", \"" << p.name << "\", " << p.model
        << ", " << std::chrono::duration<double>(p.added.time_since_epoch()).count() << "}";
}
}  // namespace quorvel

namespace {

// 2023-03-07 12:26:40.25 UTC, 700000000.25 s after the reference date.
const WallTime kNow = std::chrono::system_clock::from_time_t(978307200 + 700000000) +
                      std::chrono::milliseconds(250);

// Makes a repeatable 32-byte key whose bytes count up from seed * 31, modulo 256: key(1) runs from
// 31 to 62, key(9) starts at 279 - 256 = 23. Since 31 is odd, two different seeds never share a
// first byte, so their keys differ.
Bytes key(std::uint8_t seed) {
    Bytes k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return k;
}

DeviceInfo info(const std::string& id, const std::string& name, const std::string& model = "Mac14,2") {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.model = model;
    return d;
}

// A file that cannot be opened reads as an empty string, so checks on the size also catch an
// absent file.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// store opens it. The folder has to exist already.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Permission bits without the file type, so a regular file stored as 0100600 gives 0600. lstat
// looks at a link itself and not at its target, and an absent path gives 0.
unsigned mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// An absent key and a key that does not yield its private bytes both come back empty. Two empty
// results would compare equal, so the tests first check that there is a key or that it has 32
// bytes.
Bytes rawPrivate(const std::optional<X25519Key>& k) {
    auto secret = k ? k->privateBytes() : std::nullopt;
    if (!secret) return {};
    return Bytes(secret->view().begin(), secret->view().end());
}

// Temporary files are recognised by their .neu- prefix. With the error code, a folder that does
// not exist gives an empty list instead of an exception.
std::vector<fs::path> strays(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with(".neu-")) found.push_back(e.path());
    }
    return found;
}

class TrustTest : public quorvel::testing::VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        // Time starts at kNow and moves when a test advances it, so the stored pairing times can
        // be predicted exactly.
        time = std::make_shared<VirtualTime>(kNow);
        Time::use(time);
        ::setenv("HOME", home.path().c_str(), 1);
        Log::Testing::reset();
        // The mirror captures this fixture, so TearDown has to take it out again before the
        // fixture is destroyed.
        Log::Testing::setMirror([this](std::string_view m) {
            std::lock_guard lock(mutex);
            logged.emplace_back(m);
        });
    }
    void TearDown() override {
        VirtualClockTest::TearDown();
        // Lines still pending are delivered while the mirror and its vector exist; after that the
        // mirror can go.
        Log::Testing::drain();
        Log::Testing::setMirror(nullptr);
        // Both are process-wide, and the next test would otherwise meet a store or settings from
        // this test's deleted home folder.
        Trust::useShared(nullptr);
        Defaults::useStandard(nullptr);
    }

    // Each call builds a new store from the files in dir, so a second one shows what was really
    // written. dir is read at the time of the call, and some tests point it elsewhere first.
    std::shared_ptr<Trust> open() { return std::make_shared<Trust>(dir); }
    std::vector<std::string> lines() {
        // Drain before locking: the mirror takes the same mutex, and waiting for it with the mutex
        // held would never end.
        Log::Testing::drain();
        std::lock_guard lock(mutex);
        return logged;
    }
    json listFile() { return json::parse(readText(dir / "trusted.json")); }
    std::size_t linesStartingWith(const std::string& prefix) {
        auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // The copies of `name` that were set aside in `folder`.
    static std::vector<fs::path> setAside(const fs::path& folder, const std::string& name) {
        // Iterating without an error code throws if the folder is absent, so callers pass one that
        // exists.
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with(name + ".damaged-")) found.push_back(e.path());
        return found;
    }
    static std::vector<std::string> ids(const std::vector<TrustedPeer>& peers) {
        std::vector<std::string> out;
        for (const auto& p : peers) out.push_back(p.id);
        return out;
    }

    // home has to be declared before dir, because members are initialised in this order and dir is
    // built from home.
    TempDir home;
    fs::path dir = home / "data/Quorvel";
    std::mutex mutex;
    std::vector<std::string> logged;
};

}  // namespace

// --- identity --------------------------------------------------------------

TEST_F(TrustTest, freshDirectoryGetsPrivateFoldersAndAKeyThatSurvivesRestarts) {
    fs::create_directories(home / "data");
    // Set explicitly, so that the check below does not depend on the umask of whoever runs the
    // tests.
    fs::permissions(home / "data", fs::perms(0755));
    // Two levels are absent here, and the store has to create both of them as private folders.
    dir = home / "data/a/b";

    auto trust = open();
    ASSERT_TRUE(trust->identity());
    EXPECT_EQ(mode(home / "data"), 0755u);  // existing folders keep theirs
    EXPECT_EQ(mode(home / "data/a"), 0700u);
    EXPECT_EQ(mode(dir), 0700u);

    const fs::path file = dir / Trust::identityFileName;
    const std::string stored = readText(file);
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(mode(file), 0600u);
    // The file holds the bare private bytes, with no header and no encoding.
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), rawPrivate(trust->identity()));
    EXPECT_TRUE(trust->peers().empty());
    EXPECT_FALSE(fs::exists(dir / "trusted.json"));  // nothing to store yet
    EXPECT_TRUE(strays(dir).empty());

    // The second store has to take the key from the file. A newly generated one would differ from
    // the first and change the stored bytes.
    auto again = open();
    EXPECT_EQ(rawPrivate(again->identity()), rawPrivate(trust->identity()));
    EXPECT_EQ(readText(file), stored);
    EXPECT_TRUE(lines().empty());  // nothing logged, least of all the key
}

TEST_F(TrustTest, identityFileThatIsNoKeyIsReplacedByANewOne) {
    const std::string valid(32, '\x5a');
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool kept;
    } cases[] = {
        {"32 bytes are a key", valid, true},
        {"31 bytes", std::string(31, '\x5a'), false},
        {"33 bytes", std::string(33, '\x5a'), false},
        {"empty", std::string(), false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.content) writeText(dir / Trust::identityFileName, *c.content);
        // Only used for the case that is kept: a valid file keeps the permissions it was written
        // with, while a replacement gets 0600. The absent file gives 0 here, which is never
        // compared.
        const unsigned before = mode(dir / Trust::identityFileName);

        auto trust = open();
        Bytes raw = rawPrivate(trust->identity());
        ASSERT_EQ(raw.size(), 32u);
        // This needs the bytes back as they were stored. X25519 clears the low three bits of the
        // first byte when it computes, which would turn 0x5a into 0x58 if the clamped form were
        // returned.
        EXPECT_EQ(raw == Bytes(valid.begin(), valid.end()), c.kept);
        std::string now = readText(dir / Trust::identityFileName);
        EXPECT_EQ(Bytes(now.begin(), now.end()), raw);
        EXPECT_EQ(mode(dir / Trust::identityFileName), c.kept ? before : 0600u);
    }
}

TEST_F(TrustTest, keyThatCannotBeStoredIsUsedForThisRunAndListChangesStayInMemory) {
    // No folder can be created below a regular file, not even by root, so saving fails whoever
    // runs the test.
    writeText(home / "blocker", "a file where the folder should be");
    dir = home / "blocker/Quorvel";

    auto trust = open();
    EXPECT_EQ(rawPrivate(trust->identity()).size(), 32u);
    int changes = 0;
    trust->onChange = [&] { ++changes; };
    trust->add(key(1), info("A", "Büro-Mac"));
    main->runUntilIdle();

    EXPECT_EQ(ids(trust->peers()), std::vector<std::string>{"A"});
    EXPECT_EQ(changes, 1);
    // The order counts as well: the key fails while the store opens, the list fails during add,
    // and the pairing is still reported after that.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Schlüssel konnte nicht gespeichert werden",
                                                 "Gekoppelte Macs konnten nicht gespeichert werden",
                                                 "Gekoppelt mit Büro-Mac"}));
}

TEST_F(TrustTest, renameThatFailsRemovesTheTemporaryFileAndReportsTheFailure) {
    auto trust = open();
    // Made after the store was opened, since a directory found under this name at opening would be
    // set aside. It is not empty, so a file cannot be renamed over it.
    fs::create_directories(dir / "trusted.json" / "in-the-way");  // rename cannot replace it
    trust->add(key(1), info("A", "Mac A"));

    EXPECT_TRUE(strays(dir).empty());
    EXPECT_EQ(lines().front(), "Gekoppelte Macs konnten nicht gespeichert werden");
    // The failed save does not undo the pairing in memory, which is why the later save can write A
    // together with B.
    EXPECT_EQ(trust->peers().size(), 1u);

    fs::remove_all(dir / "trusted.json");
    trust->add(key(2), info("B", "Mac B"));  // the next change writes the whole list
    EXPECT_EQ(listFile().size(), 2u);
}

// --- the list --------------------------------------------------------------

TEST_F(TrustTest, addKeepsIdsAndKeysUniqueAndPutsTheNewPairingLast) {
    // The steps build on each other, so their order matters. After the fourth the list is B with
    // key 2, C with key 3 and A with key 9. The fifth adds D with key 2, which removes B. The last
    // adds A with key 3, which removes both C, for its key, and the old A, for its id, and leaves
    // D and A.
    struct Step {
        const char* what;
        std::uint8_t key;
        const char* id;
        std::vector<std::string> after;
        std::vector<std::uint8_t> keys;
    } steps[] = {
        {"first", 1, "A", {"A"}, {1}},
        {"second", 2, "B", {"A", "B"}, {1, 2}},
        {"third", 3, "C", {"A", "B", "C"}, {1, 2, 3}},
        {"same id, new key: replaced, moved to the end", 9, "A", {"B", "C", "A"}, {2, 3, 9}},
        {"key stored under another id: that entry goes", 2, "D", {"C", "A", "D"}, {3, 9, 2}},
        {"same id and key that belong to two entries", 3, "A", {"D", "A"}, {2, 3}},
    };
    auto trust = open();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        trust->add(key(s.key), info(s.id, std::string("Mac ") + s.id));
        auto peers = trust->peers();
        EXPECT_EQ(ids(peers), s.after);
        ASSERT_EQ(peers.size(), s.keys.size());
        for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i].key, key(s.keys[i]));
        // A store opened afresh has to give the same entries in the same order after every step,
        // not just at the end.
        EXPECT_EQ(open()->peers(), peers);  // the file says the same
    }
}

TEST_F(TrustTest, trustedMeansSameEntryHasIdAndKey) {
    auto trust = open();
    trust->add(key(1), info("A", "Mac A"));
    trust->add(key(2), info("B", "Mac B"));
    // 31 bytes that agree with key(1) as far as they go, so a comparison over the shorter length
    // would wrongly accept them.
    Bytes shortKey = key(1);
    shortKey.pop_back();
    struct Case {
        const char* what;
        std::optional<Bytes> key;
        const char* id;
        bool trusted;
        bool known;
    } cases[] = {
        {"listed pair", key(1), "A", true, true},
        {"absent key, listed id", std::nullopt, "A", false, true},
        {"right key, other listed id", key(1), "B", false, true},
        {"right key, unknown id", key(1), "Z", false, false},
        {"known id, another key", key(7), "A", false, true},
        {"key one byte short", shortKey, "A", false, true},
        {"unknown id", key(7), "Z", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(trust->isTrusted(c.key, c.id), c.trusted);
        // knows looks at the id alone. It stays true for A when the key is absent, too short or
        // another one.
        EXPECT_EQ(trust->knows(c.id), c.known);
    }
}

TEST_F(TrustTest, listFileIsACompactArrayInThePeersFormat) {
    auto trust = open();
    trust->add(key(1), info("A", "Büro \"Mac\"", "MacBookPro18,3"));
    // Moves the clock from 700000000.25 to 700000001.75, the time expected for the second entry.
    advance(1.5);
    trust->add(key(2), info("B", "Mac B"));

    const std::string text = readText(dir / "trusted.json");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // json keeps object members sorted by name, so equality with dump also fixes their order in
    // the file, besides the spacing.
    EXPECT_EQ(text, json::parse(text).dump());  // no indentation, no spaces
    EXPECT_EQ(mode(dir / "trusted.json"), 0600u);
    EXPECT_TRUE(strays(dir).empty());

    json list = json::parse(text);
    ASSERT_EQ(list.size(), 2u);
    const json& a = list[0];
    // Exactly five members, so a field added to the format fails here.
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(a["id"], "A");
    EXPECT_EQ(a["name"], "Büro \"Mac\"");
    EXPECT_EQ(a["model"], "MacBookPro18,3");
    EXPECT_EQ(a["key"], Base64::encode(key(1)));
    // 32 bytes need 11 groups of three, the last one padded, and each group becomes four
    // characters: 44 in all.
    EXPECT_EQ(a["key"].get<std::string>().size(), 44u);
    ASSERT_TRUE(a["added"].is_number_float());
    EXPECT_DOUBLE_EQ(a["added"].get<double>(), 700000000.25);
    EXPECT_DOUBLE_EQ(list[1]["added"].get<double>(), 700000001.75);

    auto reloaded = open()->peers();
    ASSERT_EQ(reloaded.size(), 2u);
    EXPECT_EQ(reloaded[0].name, "Büro \"Mac\"");
    EXPECT_EQ(reloaded[0].key, key(1));
    // The quarter second is exact in a double, so the time survives the way through the file
    // without rounding and can be compared for equality.
    EXPECT_EQ(reloaded[0].added, kNow);
}

TEST_F(TrustTest, readsListsAsThePeersWriteThem) {
    // Whole seconds as integers, members in another order, members we do not
    // know, unicode escapes, keys of any length: all still a valid list.
    fs::create_directories(dir);
    // The escape stays as it is inside the raw string, so the JSON parser has to turn it into the
    // umlaut.
    writeText(dir / "trusted.json",
              R"([{"added":600000000,"model":"iMac21,1","name":"K\u00fcche","key":")" +
                  Base64::encode(key(4)) + R"(","id":"K","extra":[1,2]},)"
                  R"({"id":"S","key":"AAE=","name":"","model":"","added":-1.5e3}])");
    auto peers = open()->peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].id, "K");
    EXPECT_EQ(peers[0].name, "Küche");
    EXPECT_EQ(peers[0].key, key(4));
    EXPECT_EQ(peers[0].added, std::chrono::system_clock::from_time_t(978307200 + 600000000));
    // AAE= stands for the two bytes 0 and 1. A list entry is not held to the 32 bytes that the
    // identity file needs.
    EXPECT_EQ(peers[1].key, (Bytes{0, 1}));
    // -1.5e3 is 1500 seconds before the reference date, so negative times and exponents are read
    // too.
    EXPECT_EQ(peers[1].added, std::chrono::system_clock::from_time_t(978307200 - 1500));
}

TEST_F(TrustTest, damagedListReadsEmptyAndIsKeptBesideTheNextOneWithOneLogLine) {
    const std::string good = R"({"id":"A","key":"AAE=","name":"n","model":"m","added":1.0})";
    // The empty text comes first: a list file of no bytes counts as damaged, unlike a list file
    // that does not exist.
    const char* damaged[] = {
        "",
        "not json",
        R"({"id":"A"})",                                                  // not an array
        R"([{"id":"A","key":"AAE=","name":"n","model":"m"}])",            // added missing
        R"([{"id":"A","key":"AAE=","name":"n","model":"m","added":"1"}])",  // added a string
        R"([{"id":1,"key":"AAE=","name":"n","model":"m","added":1}])",    // id a number
        R"([{"id":"A","key":"AAE","name":"n","model":"m","added":1}])",   // Base64 unpadded
        R"([{"id":"A","key":"A@E=","name":"n","model":"m","added":1}])",  // not Base64
        R"([{"id":"A","key":null,"name":"n","model":"m","added":1}])",
        "[1]",
    };
    std::vector<std::string> withGood;
    for (const char* d : damaged) withGood.push_back(d);
    withGood.push_back("[" + good + ",42]");  // one good element does not save the rest
    // The first 30 characters end in the middle of the second object, as in a file that was not
    // written to its end.
    withGood.push_back("[" + good + "," + good.substr(0, 30) + "]");  // cut off

    for (const auto& text : withGood) {
        SCOPED_TRACE(text);
        // The folder starts empty for each text, so exactly one copy set aside is expected. The
        // log is not reset, which is why the totals are checked after the loop.
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeText(dir / "trusted.json", text);
        auto trust = open();
        EXPECT_TRUE(trust->peers().empty());
        // The damaged file has left its place before anything is added, so the save below cannot
        // overwrite it.
        EXPECT_FALSE(fs::exists(dir / "trusted.json"));
        trust->add(key(3), info("N", "Neu"));
        json list = listFile();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["id"], "N");
        // What the pairings were is still there for whoever can mend it.
        const auto aside = setAside(dir, "trusted.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readText(aside[0]), text);
    }
    EXPECT_EQ(linesStartingWith("Beschädigte Datei " + (dir / "trusted.json").string()), withGood.size());
    EXPECT_EQ(linesStartingWith("Gekoppelt mit"), withGood.size());
    // One line for the damaged file and one for the new pairing per text, and nothing else: 24
    // lines for the 12 texts.
    EXPECT_EQ(lines().size(), 2 * withGood.size());
}

TEST_F(TrustTest, whatIsNoSmallRegularFileIsSetAsideUnreadAndTheStoreGoesOn) {
    const std::string validList = R"([{"id":"A","key":"AAE=","name":"n","model":"m","added":1.0}])";
    struct Case {
        const char* what;
        const char* file;
        // Puts the odd entry at the given path. Reading /dev/zero to its end would never finish,
        // and opening a pipe for reading waits for a writer, so a store that did either would hang
        // the test.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"list linked to an endless device", "trusted.json",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"list that is a pipe", "trusted.json", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"list that is a directory", "trusted.json", [](const fs::path& p) { fs::create_directories(p / "x"); }},
        {"list larger than any real one", "trusted.json",
         [&](const fs::path& p) { writeText(p, validList + std::string(Trust::maxListSize, ' ')); }},
        {"list nested deeper than any real one", "trusted.json",
         [](const fs::path& p) { writeText(p, std::string(50000, '[') + std::string(50000, ']')); }},
        {"key of 31 bytes", Trust::identityFileName,
         [](const fs::path& p) { writeText(p, std::string(31, '\x5a')); }},
        {"key linked to an endless device", Trust::identityFileName,
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"key that is a directory", Trust::identityFileName,
         [](const fs::path& p) { fs::create_directories(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make(dir / c.file);
        // Taken anew for each case, because the add at the end of the previous one has logged a
        // line too.
        const std::size_t before = lines().size();

        auto trust = open();
        EXPECT_TRUE(trust->peers().empty());
        EXPECT_EQ(rawPrivate(trust->identity()).size(), 32u);
        EXPECT_EQ(setAside(dir, c.file).size(), 1u);
        const auto now = lines();
        // One line, for the odd entry. The other file of the pair is simply absent, and that is
        // not reported.
        ASSERT_EQ(now.size(), before + 1);
        EXPECT_TRUE(now.back().starts_with("Beschädigte Datei " + (dir / c.file).string())) << now.back();
        // The fallback writes in its place.
        trust->add(key(3), info("N", "Neu"));
        EXPECT_EQ(listFile().size(), 1u);
        EXPECT_EQ(readText(dir / Trust::identityFileName).size(), 32u);
    }
}

TEST_F(TrustTest, aFolderThatAnotherUserOwnsIsNeitherReadNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    // Planted: a key and a list of the other user's choosing.
    fs::create_directories(dir);
    const std::string planted(32, '\x5a');
    writeText(dir / Trust::identityFileName, planted);
    const std::string list = R"([{"id":"A","key":"AAE=","name":"n","model":"m","added":1.0}])";
    writeText(dir / "trusted.json", list);
    // Only the folder changes hands. The two files in it still belong to the user running the
    // test, so it is the owner of the folder that has to decide.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);

    auto trust = open();
    ASSERT_TRUE(trust->identity());
    // The planted key would be valid by its size, so using it would show here. The store works
    // with a key of its own instead.
    EXPECT_NE(rawPrivate(trust->identity()), Bytes(planted.begin(), planted.end()));
    EXPECT_TRUE(trust->peers().empty());
    trust->add(key(3), info("N", "Neu"));
    // The pairing just added must not reach the folder either, so both files still hold exactly
    // what was planted.
    EXPECT_EQ(readText(dir / "trusted.json"), list);
    EXPECT_EQ(readText(dir / Trust::identityFileName), planted);
    EXPECT_EQ(lines().front(), "Schlüsselordner nicht verwendet: " + dir.string() + " gehört einem anderen Benutzer");
}

TEST_F(TrustTest, removeForgetsEveryEntryOfTheIdAndAlwaysWritesAndNotifies) {
    fs::create_directories(dir);
    const std::string k = Base64::encode(key(1)), l = Base64::encode(key(2)), m = Base64::encode(key(3));
    // Written by hand, because add would replace the first A by the second. The two entries for A
    // have different keys, and remove has to drop both.
    writeText(dir / "trusted.json", R"([{"id":"A","key":")" + k + R"(","name":"","model":"","added":1},)"
                                    R"({"id":"B","key":")" + l + R"(","name":"","model":"","added":2},)"
                                    R"({"id":"A","key":")" + m + R"(","name":"","model":"","added":3}])");
    auto trust = open();
    int changes = 0;
    trust->onChange = [&] { ++changes; };

    trust->remove("A");
    EXPECT_EQ(ids(trust->peers()), std::vector<std::string>{"B"});
    const std::string before = readText(dir / "trusted.json");
    // With the file gone, the next read can only succeed if removing an unknown id writes the list
    // again.
    fs::remove(dir / "trusted.json");

    trust->remove("nobody");
    EXPECT_EQ(readText(dir / "trusted.json"), before);  // written again, same content
    EXPECT_EQ(changes, 0);  // not before the main queue runs
    main->runUntilIdle();
    // One notification for each remove, including the one that found nothing.
    EXPECT_EQ(changes, 2);
}

TEST_F(TrustTest, onChangeRunsOnTheMainQueueAfterChangesFromAnyThread) {
    auto trust = open();
    std::vector<std::size_t> seen;  // list sizes that onChange observed
    trust->onChange = [&] {
        EXPECT_TRUE(main->isCurrent());
        seen.push_back(trust->peers().size());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto id = "T" + std::to_string(t) + "-" + std::to_string(i);
                // t * 10 + i runs from 0 to 79 without repeats, and so do the ids. No pairing
                // displaces another, and all 80 have to remain.
                trust->add(key(static_cast<std::uint8_t>(t * 10 + i)), info(id, id));
            }
        });
    }
    // All threads have ended before the queue runs, so the empty list checked next shows that none
    // of them called onChange itself.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(seen.empty());
    main->runUntilIdle();
    // Notifications are not merged: 80 additions give 80 calls.
    EXPECT_EQ(seen.size(), 80u);
    EXPECT_EQ(trust->peers().size(), 80u);
    EXPECT_EQ(open()->peers(), trust->peers());  // the last write holds the whole list
    EXPECT_TRUE(strays(dir).empty());
}

TEST_F(TrustTest, droppedStoreIsReleasedWithNotificationsPending) {
    int changes = 0;
    std::weak_ptr<Trust> weak;
    {
        auto trust = open();
        weak = trust;
        trust->onChange = [&] { ++changes; };
        trust->add(key(1), info("A", "A"));
    }
    // Checked before the queue runs: the waiting notification must not keep the store alive. Once
    // it does run, it has to notice that the store is gone and skip onChange.
    EXPECT_TRUE(weak.expired());
    main->runUntilIdle();
    EXPECT_EQ(changes, 0);
}

// --- where the store lives ---------------------------------------------------

TEST_F(TrustTest, defaultDirectoryComesFromTheDefaultsThenXdgThenHome) {
    // The environment is changed step by step below, and each result depends on the settings made
    // before it. HOME already points into the test's folder.
    auto defaults = std::make_shared<Defaults>(home / "defaults.json");
    Defaults::useStandard(defaults);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Trust::defaultDir(), home.path() / ".local/share/Quorvel");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(Trust::defaultDir(), home.path() / ".local/share/Quorvel");
    ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
    EXPECT_EQ(Trust::defaultDir(), home / "xdg/Quorvel");
    // An empty setting counts as none, so the XDG folder still applies.
    defaults->setString("trustDir", "");
    EXPECT_EQ(Trust::defaultDir(), home / "xdg/Quorvel");
    // A real setting wins although XDG_DATA_HOME is still set, and it is used as it is, without
    // Quorvel appended.
    defaults->setString("trustDir", (home / "elsewhere").string());
    EXPECT_EQ(Trust::defaultDir(), home / "elsewhere");
    ::unsetenv("XDG_DATA_HOME");

    // Drops any shared store made earlier, so the next call has to build one from the current
    // default folder. Later calls return that same store.
    Trust::useShared(nullptr);
    auto shared = Trust::shared();
    EXPECT_EQ(shared->dir(), home / "elsewhere");
    EXPECT_EQ(Trust::shared(), shared);
    EXPECT_TRUE(fs::exists(home / "elsewhere" / Trust::identityFileName));
}

// --- crashes ---------------------------------------------------------------

namespace {

// A pid of -1 means that no process was started. Otherwise the caller has to wait for pid and
// close out, the reading end of the writer's standard output.
struct Writer {
    pid_t pid = -1;
    int out = -1;
};

Writer startWriter(const char* mode, const fs::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the writing end of the pipe, and the reading end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // argv takes pointers to writable characters, so the path needs a string of its own that lives
    // until the process is spawned.
    std::string d = dir.string();
    char* argv[] = {const_cast<char*>(TRUST_WRITER), const_cast<char*>(mode), d.data(), nullptr};
    Writer w;
    // posix_spawn returns an error number and may leave the pid undefined, so a failure is turned
    // into -1 for the caller's check.
    if (posix_spawn(&w.pid, TRUST_WRITER, &actions, nullptr, argv, environ) != 0) w.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent has given up its writing end. A writer that dies early therefore ends the
    // caller's read instead of leaving it waiting.
    w.out = fds[0];
    return w;
}

// Whatever a killed writer left: each file absent or complete and readable.
void expectWholeFiles(const fs::path& dir) {
    const fs::path identity = dir / Trust::identityFileName;
    if (fs::exists(identity)) {
        EXPECT_EQ(fs::file_size(identity), 32u);
        EXPECT_EQ(mode(identity), 0600u);
    }
    const fs::path list = dir / "trusted.json";
    if (fs::exists(list)) {
        // Parsing without exceptions turns broken text into a discarded value, which is no array
        // and fails the next check with a clear message.
        json parsed = json::parse(readText(list), nullptr, false);
        // A failed ASSERT leaves just this helper, so the caller asks HasFatalFailure before it
        // goes on.
        ASSERT_TRUE(parsed.is_array()) << "partial trusted.json";
        EXPECT_FALSE(parsed.empty());
        EXPECT_EQ(mode(list), 0600u);
        // The store itself has to accept the file as well. If it took the list for damaged, it
        // would have no peers and the sizes would differ.
        EXPECT_EQ(Trust(dir).peers().size(), parsed.size());
    }
    // Leftover temporary files may be incomplete, but they can hold part of the key, so they have
    // to be private even when the writer dies early.
    for (const auto& stray : strays(dir)) EXPECT_EQ(mode(stray), 0600u) << stray;
}

}  // namespace

TEST_F(TrustTest, killedWriterNeverLeavesAPartialFile) {
    std::mt19937 random(std::random_device{}());
    // Up to 15 milliseconds, chosen anew each round, so that the kills fall on different moments
    // of the writer's work.
    std::uniform_int_distribution<int> delayMicros(0, 15000);
    for (const char* mode : {"list", "identity"}) {
        SCOPED_TRACE(mode);
        // Emptied once per mode and not per round, so each writer starts with whatever the killed
        // ones before it left.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (int round = 0; round < 25; ++round) {
            Writer w = startWriter(mode, dir);
            ASSERT_GT(w.pid, 0);
            char buf[8];
            // Waits for the first output, so that the delay counts from a running writer and not
            // from its start-up. What it prints does not matter.
            ASSERT_GT(::read(w.out, buf, sizeof buf), 0) << "writer did not start";
            std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
            ::kill(w.pid, SIGKILL);
            // Waiting for the process makes sure that it has stopped writing before the files are
            // inspected.
            int status = 0;
            ::waitpid(w.pid, &status, 0);
            ::close(w.out);
            // A writer that had already finished was not interrupted, and its round would prove
            // nothing.
            ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself";
            expectWholeFiles(dir);
            if (HasFatalFailure()) return;
        }
        EXPECT_LE(strays(dir).size(), 25u);  // at most one per kill
    }
}
