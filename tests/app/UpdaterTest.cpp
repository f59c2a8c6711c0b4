// The updater against a real HTTPS server on loopback with a throw-away
// certificate authority, and its pure parts (versions, feed) as tables.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/DebianPackage.h"
#include "app/DebianVersion.h"
#include "app/PackageKitInstaller.h"
#include "app/UpdateFeed.h"
#include "app/Updater.h"
#include "platform/dispatch/SerialQueue.h"
#include "e2e/SenderProcess.h"
#include "protocol/Base64.h"
#include "settings/Defaults.h"
#include "support/CapturedLog.h"
#include "support/PrivateBus.h"
#include "support/RunUntil.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

namespace quorvel {
namespace {

using testing::CapturedLog;
using testing::PrivateBus;
using testing::SenderProcess;
using testing::TempDir;

// ---- versions ---------------------------------------------------------------

// dpkg itself is the judge: every pair of a list that exercises epochs,
// revisions, "~", letters against signs and digit runs.
TEST(DebianVersionTest, comparesEveryPairAsDpkgDoes) {
    const std::vector<std::string> versions = {
        "0.1.0-1", "0.2.0-1", "0.10",   "0.9",     "1.0~rc1", "1.0",   "1.0+b1", "1:0.1",  "2.0",
        "1.0-1",   "1.0-2",   "1.0-10", "1.0a",    "1.0.0",   "01.0",  "1.0~~",  "1.0~",   "10.0",
        "1.0.a",   "1.0+a",   "1.0-1~", "2:1-1.1", "1.0a~b",  "1.0-a", "0.1.0-1+deb12u1",
    };
    // The string comparison below has nothing to do with version order. It visits each unordered
    // pair once and skips a version paired with itself: 25 texts make 25 * 24 / 2 = 300 calls of
    // dpkg.
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            if (a >= b) continue;
            auto va = DebianVersion::parse(a), vb = DebianVersion::parse(b);
            ASSERT_TRUE(va && vb) << a << " " << b;
            int got = DebianVersion::compare(*va, *vb);
            // The sign of our result picks the relation that dpkg is then asked to confirm. For
            // "1.0" and "1.0~rc1" a positive result gives "gt", and dpkg exits with 0 only if it
            // agrees. "01.0" and "1.0" differ as text but must come out as "eq".
            std::string op = got < 0 ? "lt" : got > 0 ? "gt" : "eq";
            // The quotes keep the shell from interpreting anything in a version. They hold because
            // no entry of the list contains a quote itself.
            std::string cmd = "dpkg --compare-versions '" + a + "' " + op + " '" + b + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
}

TEST(DebianVersionTest, refusesWhatIsNoVersion) {
    // In turn: nothing at all, a path, a letter in front, a slash, an epoch that is no number, an
    // empty epoch, an empty revision, a space, a trailing newline and a text far too long. The
    // message prints just the first 20 characters because of that last one.
    for (const std::string& text : std::vector<std::string>{"", "../../x", "a1.0", "1.0/2", "x:1.0", ":1.0", "1.0-", "1.0 beta", "1.0\n",
                             std::string(10000, '1')})
        EXPECT_FALSE(DebianVersion::parse(text)) << text.substr(0, 20);
}

// ---- the feed -----------------------------------------------------------------

std::string item(const std::string& version, const std::string& url, const std::string& length = "10",
                 const std::string& display = "", const std::string& signature = "c2ln") {
    // An empty display version leaves its element out, while an empty signature still writes the
    // attribute with nothing in it. Values are inserted without escaping, so callers pass text
    // that may stand in XML as it is.
    return "<item><title>x</title><quorvel:version>" + version + "</quorvel:version>" +
           (display.empty() ? "" : "<quorvel:displayVersion>" + display + "</quorvel:displayVersion>") +
           "<enclosure url=\"" + url + "\" length=\"" + length +
           "\" type=\"application/vnd.debian.binary-package\" quorvel:edSignature=\"" + signature +
           "\"/></item>";
}

// The namespace declared here is what binds the "quorvel:" prefix used by the items, so an item is
// meaningful only inside this frame.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:quorvel=\"https://quorvel.app/update\"><channel>" +
           items + "</channel></rss>";
}

TEST(UpdateFeedTest, keepsPlausibleItemsAndPicksTheNewest) {
    // Of nine items the first three are kept. The others each break one rule: no https, a file
    // address, a path as version, length 0, an empty signature, an overlong version. Most of the
    // bad ones carry versions above 0.9, so one kept by mistake would also win the choice of the
    // newest.
    auto parsed = UpdateFeed::parse(feed(item("0.3.0-1", "https://h/a.deb", "10", "0.3") +
                                         item("0.9.0-1", "https://h/b.deb", "20", "0.9") +
                                         item("0.5.0-1", "https://h/c.deb") +
                                         item("9.0-1", "http://h/plain.deb") + item("9.1-1", "file:///etc/passwd") +
                                         item("../../x", "https://h/d.deb") + item("9.2-1", "https://h/e.deb", "0") +
                                         item("9.3-1", "https://h/f.deb", "10", "", "") +
                                         item(std::string(10000, '9'), "https://h/g.deb")));
    ASSERT_TRUE(std::holds_alternative<std::vector<UpdateItem>>(parsed)) << std::get<std::string>(parsed);
    const auto& items = std::get<std::vector<UpdateItem>>(parsed);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].displayVersion, "0.5.0-1");  // no display version: the version itself
    // 0.3.0-1 is older than 0.4-1 and drops out. Of the remaining two the higher wins, although it
    // stands before 0.5.0-1 in the feed, so position does not decide.
    auto best = UpdateFeed::newest(items, *DebianVersion::parse("0.4-1"));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->displayVersion, "0.9");
    EXPECT_EQ(best->url, "https://h/b.deb");
    EXPECT_EQ(best->length, 20u);
    // Newer means strictly newer: the version already present is not offered again.
    EXPECT_FALSE(UpdateFeed::newest(items, *DebianVersion::parse("0.9.0-1")));
}

TEST(UpdateFeedTest, refusesDocumentsThatAreNotFeeds) {
    // 50000 open elements that are never closed: parsing has to end in an error and not exhaust
    // the stack.
    std::string deep = "<rss>";
    for (int i = 0; i < 50000; ++i) deep += "<a>";
    // Besides plain text and a foreign root element, this covers an entity declaration, extreme
    // nesting, a document over the size limit and one cut off in the middle. The spaces alone
    // reach maxFeedBytes, so the frame that feed() puts around them takes the document beyond it.
    const std::string cases[] = {
        "not xml at all",
        "<html><body/></html>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaa\">]><rss>&a;</rss>",
        deep,
        feed(std::string(UpdateFeed::maxFeedBytes, ' ')),
        feed(item("1.0", "https://h/a.deb")).substr(0, 80),
    };
    // parse() returns either the items or a string with the reason. An empty list of items would
    // therefore not pass here.
    for (const auto& doc : cases)
        EXPECT_TRUE(std::holds_alternative<std::string>(UpdateFeed::parse(doc))) << doc.substr(0, 60);
}

// ---- against a real HTTPS server ---------------------------------------------

struct SigningKey {
    // Each object makes its own random Ed25519 key pair. A second SigningKey thus yields
    // signatures that are well formed but do not match the public key given to the updater.
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        // Starting from null makes OpenSSL allocate the key; the unique_ptr member then takes over
        // ownership.
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        key.reset(k);
    }
    std::string publicKey() const {
        // A raw Ed25519 public key is 32 bytes. It is passed on in Base64, the form in which
        // makeUpdater() puts it into the configuration.
        Bytes raw(32);
        std::size_t n = raw.size();
        EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &n);
        return Base64::encode(raw);
    }
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        Bytes sig(64);
        std::size_t n = sig.size();
        // Ed25519 hashes internally, so the digest argument has to stay null, and the data must be
        // signed in a single EVP_DigestSign call, not piece by piece. The signature is 64 bytes
        // long.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        return Base64::encode(sig);
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// Replaces what the file held before. The temporary stream is closed at the end of the statement,
// so the server can read the complete content once this returns.
void writeFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A real Debian package of that name and version, built by dpkg-deb in `dir`; its bytes.
std::string debianPackage(const std::filesystem::path& dir, const std::string& name, const std::string& version) {
    // Name and version are part of the folder name, so several packages can be built in one test
    // without mixing their control files.
    const auto root = dir / ("root-" + name + "-" + version);
    std::filesystem::create_directories(root / "DEBIAN");
    writeFile(root / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                               "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                               "Description: a package for the updater's tests\n");
    const auto deb = dir / (name + "_" + version + ".deb");
    // The option records root as the owner of the packed files, so the build needs neither root
    // rights nor fakeroot. Standard output is dropped, while errors stay visible in the test's
    // output.
    const std::string command = "dpkg-deb --root-owner-group --build '" + root.string() + "' '" + deb.string() +
                                "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(deb);
}

// ---- the package's own word --------------------------------------------------

TEST(DebianPackageTest, readsTheNameAndVersionFromThePackageItself) {
    TempDir dir;
    // The version has an epoch, a tilde and a revision, so the comparison below shows that none of
    // them is lost or rewritten on the way.
    const std::string bytes = debianPackage(dir.path(), "quorvel-empfaenger", "1:0.9.0~rc1-2");
    writeFile(dir / "q.deb", bytes);
    auto control = DebianPackage::readControl(dir / "q.deb");
    ASSERT_TRUE(std::holds_alternative<DebianPackage::Control>(control)) << std::get<std::string>(control);
    EXPECT_EQ(std::get<DebianPackage::Control>(control).package, "quorvel-empfaenger");
    EXPECT_EQ(std::get<DebianPackage::Control>(control).version, "1:0.9.0~rc1-2");

    // What is no package says why, and nothing is made up.
    writeFile(dir / "not.deb", "signed bytes, but no package");
    // One file exists but is no archive, the other does not exist. Both must give a reason with
    // the same prefix and no Control with empty fields.
    for (const auto& file : {dir / "not.deb", dir / "missing.deb"}) {
        auto refused = DebianPackage::readControl(file);
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << file;
        EXPECT_TRUE(std::get<std::string>(refused).starts_with("Paketdaten unlesbar: ")) << std::get<std::string>(refused);
    }
}

// Timers follow the virtual clock, which moves only through advance(), but the HTTPS traffic takes
// real time. A test therefore advances the clock to make a check due and then waits with runUntil
// for its result, or with runFor to see that nothing happens.
class UpdaterTest : public testing::VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        std::string certs = std::string(QUORVEL_TEST_DIR) + "/make-test-certs.sh";
        // The script puts the authority and the server certificates into the test's folder.
        // serve() picks a pair of .pem and .key by name, and makeUpdater() trusts ca.pem from the
        // same place.
        ASSERT_EQ(std::system(("bash " + certs + " " + dir.path().string()).c_str()), 0);
        std::filesystem::create_directories(dir / "www");
        defaults = std::make_shared<Defaults>(dir / "defaults.json");
    }
    void TearDown() override {
        // The updater goes first, while the servers it may be talking to and the clock that drives
        // its timers still exist.
        updater.reset();
        servers.clear();
        VirtualClockTest::TearDown();
    }

    // A server with one of the certificates; its base address.
    std::string serve(const std::string& cert, const std::string& host = "localhost") {
        auto server = std::make_unique<SenderProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{std::string(QUORVEL_TEST_DIR) + "/https-test-server.py",
                                     (dir / "www").string(), (dir / (cert + ".pem")).string(),
                                     (dir / (cert + ".key")).string()},
            std::vector<std::string>{"PATH=/usr/bin:/bin"});
        // The port is read from the server's output, so no fixed port can collide with another
        // process. If no line comes, the result is an empty address; the process is kept in
        // servers either way and ends in TearDown.
        auto port = server->line(*main, "");
        servers.push_back(std::move(server));
        if (!port) return {};
        return "https://" + host + ":" + *port;
    }

    // Replaces the previous updater, but the cache folder, the defaults and the key stay the same
    // for the whole test. Of the recorded results only answers is emptied: a test that calls this
    // repeatedly clears installed and log itself, and changes keeps counting.
    std::shared_ptr<Updater> makeUpdater(const std::string& feedURL) {
        UpdaterConfig c;
        c.feedURL = feedURL;
        c.publicKey = key.publicKey();
        c.currentVersion = "0.1.0-1";
        c.caFile = (dir / "ca.pem").string();
        c.cacheDir = dir / "cache";
        c.defaults = defaults;
        // Stands in for PackageKit and reports success each time. What a test checks is therefore
        // whether the updater got as far as calling it, with which file, and whether the call ran
        // on a thread of the shared pool.
        c.install = [this](const std::filesystem::path& p) {
            installed.push_back(p);
            installedOnThePool = SerialQueue::pool().get_executor().running_in_this_thread();
            return PackageKitInstaller::Outcome{PackageKitInstaller::Outcome::Kind::installed, {}};
        };
        answers.clear();
        updater = Updater::make(std::move(c));
        // Both callbacks are set before the caller runs start(), so no change or answer can be
        // missed.
        updater->onChange = [this] { ++changes; };
        updater->onAnswer = [this](const Updater::Answer& a) { answers.push_back(a); };
        return updater;
    }

    // Publishes a package and a feed naming it; the feed's address.
    std::string publish(const std::string& base, const std::string& package, const std::string& version = "0.9.0-1",
                        std::optional<std::uint64_t> length = std::nullopt, std::string signature = {}) {
        // The file name and the display version 0.9 are fixed, so each call replaces what was
        // published before. Length and signature match the package unless the caller passes
        // others, which lets a test falsify exactly one of them.
        writeFile(dir / "www" / "q.deb", package);
        if (signature.empty()) signature = key.sign(package);
        writeFile(dir / "www" / "feed.xml",
                  feed(item(version, base + "/q.deb", std::to_string(length.value_or(package.size())), "0.9",
                            signature)));
        return base + "/feed.xml";
    }

    // Runs the user's check (or installation) and waits for its answer.
    void userCheck() { userAsks([&] { updater->check(); }); }
    void userInstall() { userAsks([&] { updater->install(); }); }
    // The count is taken before asking, so an answer given during the call itself is noticed as
    // well. Older answers do not count. The limit is 30 seconds of real time.
    void userAsks(const std::function<void()>& ask) {
        const std::size_t before = answers.size();
        ask();
        ASSERT_TRUE(testing::runUntil(*main, [&] { return answers.size() > before; }, std::chrono::seconds(30)));
    }
    // Without an answer this is merely the zero value of the enum, so it means something only
    // after a wait for an answer.
    Updater::Answer::Kind lastAnswer() const { return answers.empty() ? Updater::Answer::Kind{} : answers.back().kind; }
    // The server notes each requested path on a line of its own. Before the first request the file
    // is missing and this is empty.
    std::string requests() { return readFile(dir / "www" / "requests.log"); }

    // Declared first and so destroyed last: the folder remains while the members that use files in
    // it go away.
    TempDir dir;
    CapturedLog log;
    SigningKey key;
    std::shared_ptr<Defaults> defaults;
    std::vector<std::unique_ptr<SenderProcess>> servers;
    std::shared_ptr<Updater> updater;
    std::vector<std::filesystem::path> installed;
    // Holds the thread check of the latest installation only.
    bool installedOnThePool = false;
    std::vector<Updater::Answer> answers;
    int changes = 0;
};

using Kind = Updater::Answer::Kind;

TEST_F(UpdaterTest, aScheduledCheckOffersQuietlyAndALaterNegativeOneWithdraws) {
    std::string base = serve("good");
    ASSERT_FALSE(base.empty());
    // Plain bytes are enough as a package here, since the test ends with the offer and never
    // installs.
    makeUpdater(publish(base, "package bytes"))->start();
    EXPECT_TRUE(updater->isConfigured());
    // Ten seconds are enough for the first check after start() to become due.
    advance(10);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return changes == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(updater->availableVersion(), "0.9");
    // The log names the display version and, in brackets, the full Debian version.
    EXPECT_EQ(log.startingWith("Update gefunden: "), std::vector<std::string>{"Update gefunden: 0.9 (0.9.0-1)"});
    EXPECT_TRUE(installed.empty());  // a scheduled check only offers
    ASSERT_TRUE(updater->lastCheck());

    // The next check is a day later; by then the feed has nothing newer.
    writeFile(dir / "www" / "feed.xml", feed(item("0.1.0-1", base + "/q.deb")));
    // One hour short of a day no check may be due. The short real-time run that follows gives a
    // check started too early the chance to show up in changes.
    advance(23 * 3600);
    testing::runFor(*main, std::chrono::milliseconds(200));
    EXPECT_EQ(changes, 1);
    // 23 * 3600 + 3601 = 86401 seconds since the first check, one second more than a day.
    advance(3601);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return changes == 2; }, std::chrono::seconds(30)));
    // The feed now lists only 0.1.0-1, the updater's own version. That is not newer, so the
    // earlier offer disappears, and finding nothing is not logged as a failure.
    EXPECT_FALSE(updater->availableVersion());
    EXPECT_TRUE(log.startingWith("Update-Suche fehlgeschlagen").empty());
}

TEST_F(UpdaterTest, theUsersCheckOffersAndOnlyAVerifiedPackageIsInstalledOnce) {
    std::string base = serve("good");
    // This has to be a real package, because name and version are read from its control data
    // before it is installed.
    const std::string package = debianPackage(dir.path(), "quorvel-empfaenger", "0.9.0-1");
    makeUpdater(publish(base, package))->start();
    userCheck();
    ASSERT_EQ(lastAnswer(), Kind::offered);
    EXPECT_EQ(answers.back().version, "0.9");
    EXPECT_EQ(updater->availableVersion(), "0.9");
    EXPECT_TRUE(installed.empty());  // the offer comes first, the user decides

    userInstall();
    EXPECT_EQ(lastAnswer(), Kind::installed);
    EXPECT_EQ(answers.back().version, "0.9");
    ASSERT_EQ(installed.size(), 1u);
    // The server calls the file q.deb, but in the cache it is named after package and version.
    EXPECT_EQ(installed[0], dir / "cache" / "quorvel-empfaenger_0.9.0-1.deb");
    EXPECT_EQ(readFile(installed[0]), package);
    EXPECT_FALSE(installedOnThePool);  // the installer's wait holds no thread of the shared pool
    EXPECT_EQ(log.startingWith("Update wird installiert: ").size(), 1u);
    // Installed is no longer on offer, nor found again by the next check.
    EXPECT_FALSE(updater->availableVersion());
    // The updater was configured with 0.1.0-1. It takes over the installed version at once, which
    // is why the same feed now leads to "up to date".
    EXPECT_EQ(updater->currentVersion(), "0.9.0-1");
    userCheck();
    EXPECT_EQ(lastAnswer(), Kind::upToDate);
    EXPECT_EQ(installed.size(), 1u);

    // Each case has a single defect. The text "another package" has 15 bytes, so a length of 99 is
    // wrong while the signature is right; in the other case the length is right and the signature
    // comes from a different key.
    struct Bad { std::string name; std::optional<std::uint64_t> length; bool foreignSignature; };
    for (const Bad& bad : {Bad{"wrong length", 99, false}, Bad{"foreign signature", std::nullopt, true}}) {
        installed.clear();
        log.clear();
        makeUpdater(publish(base, "another package", "0.9.0-1", bad.length,
                            bad.foreignSignature ? SigningKey().sign("another package") : ""))->start();
        // The new updater has made no offer yet, so install() has to fetch the feed by itself
        // before it can get to the package.
        userInstall();
        EXPECT_TRUE(installed.empty()) << bad.name;
        EXPECT_EQ(lastAnswer(), Kind::failed) << bad.name;
        EXPECT_FALSE(answers.back().reason.empty()) << bad.name;
        // Only the first digit of the code is compared, so the test accepts any failure of the
        // 3xxx group.
        EXPECT_EQ(log.startingWith("Update-Suche fehlgeschlagen: Quorvel.Update 3").size(), 1u) << bad.name;
        // Counts everything in the cache folder. Not just the rejected download but also the
        // package installed earlier in this test must be gone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "cache"), {}), 0) << bad.name;
    }
}

// The signature vouches for the bytes; which package and version they are
// is read from the package itself, never taken from the feed.
TEST_F(UpdaterTest, aPackageThatIsNotTheFeedsNewerVersionIsRefusedWithAReason) {
    std::string base = serve("good");
    struct Case {
        const char* what;
        std::string package;
        std::string reason;
    };
    // All of these are published as 0.9.0-1 with a correct length and signature, so only the
    // content of the package can cause the refusal. The first two differ from the feed's version
    // as well, yet the reason names the installed version: that comparison is reported in
    // preference to the one with the feed.
    const Case cases[] = {
        {"an older signed package under a higher version",
         debianPackage(dir.path(), "quorvel-empfaenger", "0.0.9-1"),
         "Paket hat Version 0.0.9-1, nicht neuer als 0.1.0-1"},
        {"the installed version again", debianPackage(dir.path(), "quorvel-empfaenger", "0.1.0-1"),
         "Paket hat Version 0.1.0-1, nicht neuer als 0.1.0-1"},
        {"a newer version than the feed says", debianPackage(dir.path(), "quorvel-empfaenger", "1.0.0-1"),
         "Paket hat Version 1.0.0-1 statt 0.9.0-1"},
        {"another program's package", debianPackage(dir.path(), "fremdes-programm", "0.9.0-1"),
         "Paket heißt fremdes-programm statt quorvel-empfaenger"},
        {"signed bytes that are no package", "signed bytes", "Paketdaten unlesbar: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed.clear();
        log.clear();
        makeUpdater(publish(base, c.package, "0.9.0-1"))->start();
        userInstall();
        EXPECT_TRUE(installed.empty());
        EXPECT_EQ(lastAnswer(), Kind::failed);
        // Compared as a prefix, because the reason for an unreadable package goes on with details
        // that are not fixed here.
        EXPECT_TRUE(answers.back().reason.starts_with(c.reason)) << answers.back().reason;
        const auto lines = log.startingWith("Update-Suche fehlgeschlagen: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Update-Suche fehlgeschlagen: Quorvel.Update 3002 " + c.reason)) << lines[0];
        // A refused package must not change the version against which later feeds are compared.
        EXPECT_EQ(updater->currentVersion(), "0.1.0-1");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "cache"), {}), 0);
    }

    // What the package says it is becomes this program's version, in the
    // package's own words where the feed writes the same version otherwise.
    installed.clear();
    // In Debian's ordering a missing revision equals revision 0, so 0.9.0-0 and 0.9.0 are the same
    // version in different words. The package is accepted, and currentVersion() returns its
    // spelling, not the feed's.
    makeUpdater(publish(base, debianPackage(dir.path(), "quorvel-empfaenger", "0.9.0-0"), "0.9.0"))->start();
    userInstall();
    EXPECT_EQ(lastAnswer(), Kind::installed);
    EXPECT_EQ(installed.size(), 1u);
    EXPECT_EQ(updater->currentVersion(), "0.9.0-0");
}

TEST_F(UpdaterTest, aClickDuringAScheduledCheckWaitsForItAndAnswersOnce) {
    std::string base = serve("good");
    makeUpdater(publish(base, debianPackage(dir.path(), "quorvel-empfaenger", "0.9.0-1")))->start();
    advance(10);  // the scheduled check is under way
    // Both clicks come before the event loop has run again, so neither can find the check already
    // finished.
    updater->check();
    updater->check();
    ASSERT_TRUE(testing::runUntil(*main, [&] { return !answers.empty(); }, std::chrono::seconds(30)));
    // Time for a second answer to arrive; without it the count below could be right merely because
    // it was taken too early.
    testing::runFor(*main, std::chrono::milliseconds(200));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, Kind::offered);
    EXPECT_EQ(requests(), "/feed.xml\n");  // the one check answered both clicks

    // "Installieren" while a check runs waits for it, then installs.
    advance(24 * 3600);
    updater->install();
    // The earlier offer is still in answers, so waiting for "not empty" would end at once. The
    // wait is for the kind of the latest answer.
    ASSERT_TRUE(testing::runUntil(*main, [&] { return lastAnswer() == Kind::installed; }, std::chrono::seconds(30)));
    EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdaterTest, aFailedScheduledCheckIsTriedAgainAfterAnHour) {
    std::string base = serve("good");
    makeUpdater(base + "/status/500")->start();
    advance(10);
    // onChange runs after a failed check too, which makes changes usable here as a count of
    // finished checks.
    ASSERT_TRUE(testing::runUntil(*main, [&] { return changes == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(answers.empty());  // scheduled: nothing to answer
    // 3599 seconds are just too few for the retry; the two seconds added afterwards make 3601 and
    // cross the hour.
    advance(3600 - 1);
    testing::runFor(*main, std::chrono::milliseconds(200));
    EXPECT_EQ(changes, 1);
    advance(2);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return changes == 2; }, std::chrono::seconds(30)));
    // Exactly two requests: the failure was not retried in between.
    EXPECT_EQ(requests(), "/status/500\n/status/500\n");
}

TEST_F(UpdaterTest, failuresAreLoggedAndNothingIsOffered) {
    std::string good = serve("good");
    std::string wrongHost = serve("wronghost");
    std::string expired = serve("expired");
    // The same server and port under another host name. The last colon is the one before the port,
    // since the one after "https" comes earlier. A redirect from localhost to this address
    // therefore leaves the host although it reaches the same process.
    std::string byAddress = "https://127.0.0.1:" + good.substr(good.rfind(':') + 1);
    writeFile(dir / "www" / "broken.xml", "<html>no feed</html>");
    // 3 << 20 is 3 MiB, and the answer is refused for its size before its content matters.
    writeFile(dir / "www" / "huge.xml", std::string(3 << 20, 'x'));
    struct Case { std::string feedURL; std::string logged; };
    // Each entry is only the beginning of the expected log line. For the two bad certificates it
    // stops after the code, as the rest is the TLS library's wording.
    const Case cases[] = {
        {good + "/broken.xml", "Quorvel.Update 2002"},
        {good + "/status/500", "Quorvel.Update 2001 HTTP-Status 500"},
        {good + "/huge.xml", "Quorvel.Update 2001 Antwort zu groß"},
        {good + "/redirect?to=" + byAddress + "/feed.xml", "Quorvel.Update 2001 Weiterleitung"},
        {wrongHost + "/feed.xml", "Quorvel.Update 2001"},
        {expired + "/feed.xml", "Quorvel.Update 2001"},
        {"http://localhost:1/feed.xml", "Quorvel.Update 2001 keine https-Adresse"},
    };
    // All three servers deliver the same folder. With a valid feed in it, the redirect and
    // certificate cases would lead to an offer if the connection were accepted, so their failure
    // comes from the connection and not from a missing file.
    publish(good, "pkg");
    for (const auto& c : cases) {
        log.clear();
        makeUpdater(c.feedURL)->start();
        userCheck();
        EXPECT_FALSE(updater->availableVersion()) << c.feedURL;
        EXPECT_EQ(lastAnswer(), Kind::failed) << c.feedURL;
        EXPECT_FALSE(answers.back().reason.empty()) << c.feedURL;
        auto lines = log.startingWith("Update-Suche fehlgeschlagen: ");
        ASSERT_EQ(lines.size(), 1u) << c.feedURL;
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(lines[0].rfind("Update-Suche fehlgeschlagen: " + c.logged, 0), 0u) << lines[0];
    }
    // A redirect within the same host is followed.
    log.clear();
    // Host and port stay the same here, in contrast to the redirect in the table, and the offer
    // shows that the second address was really fetched.
    makeUpdater(good + "/redirect?to=" + good + "/feed.xml")->start();
    userCheck();
    EXPECT_EQ(updater->availableVersion(), "0.9");
}

TEST_F(UpdaterTest, anUnconfiguredUpdaterNeverTouchesTheNetwork) {
    std::string base = serve("good");
    publish(base, "pkg");
    // An empty address is what makes an updater unconfigured. Neither start() nor an explicit
    // check() may then lead to a request.
    makeUpdater("")->start();
    updater->check();
    // Two days cover the first check, the hourly retry and the daily repetition.
    advance(48 * 3600);
    testing::runFor(*main, std::chrono::milliseconds(300));
    EXPECT_FALSE(updater->isConfigured());
    EXPECT_EQ(changes, 0);
    // The server creates this file on the first request, so its absence shows that not even a
    // failed request was made.
    EXPECT_FALSE(std::filesystem::exists(dir / "www" / "requests.log"));
    EXPECT_EQ(Updater::configured(), false);  // this build names no feed
}

TEST_F(UpdaterTest, automaticChecksCanBeSwitchedOffAndStartTwiceSchedulesOnce) {
    std::string base = serve("good");
    makeUpdater(publish(base, "pkg"));
    // Switched off before start(), so that even the first check must not be scheduled. The setting
    // is also written to the defaults under the key checked below.
    updater->setAutoCheck(false);
    EXPECT_FALSE(updater->autoCheck());
    EXPECT_EQ(defaults->boolForKey("updateAutoCheck"), false);
    updater->start();
    updater->start();
    advance(48 * 3600);
    testing::runFor(*main, std::chrono::milliseconds(300));
    EXPECT_EQ(changes, 0);
    // No new start() is needed: switching on schedules the first check, which is again due within
    // ten seconds.
    updater->setAutoCheck(true);
    advance(10);
    ASSERT_TRUE(testing::runUntil(*main, [&] { return changes == 1; }, std::chrono::seconds(30)));
    // One line only, although start() was called twice; a second schedule would have left a second
    // request.
    EXPECT_EQ(readFile(dir / "www" / "requests.log"), "/feed.xml\n");
}

// ---- the hand-over to PackageKit --------------------------------------------

// A private bus standing in for the system bus, with PackageKit's stand-in on it.
class PackageKitInstallerTest : public ::testing::Test {
protected:
    // The order matters. The bus must run before its address is known, the address must be in the
    // environment before the installer looks for the system bus, and the mock must have reported
    // "ready" before a test calls the installer. The strings in outcome are handed to the mock as
    // its arguments.
    void startMock(const std::vector<std::string>& outcome) {
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->running());
        const auto address = bus->address();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        // The mock gets its own environment with the address of the private bus, so it registers
        // there and not on the machine's system bus.
        std::vector<std::string> args{std::string(QUORVEL_TEST_DIR) + "/packagekit-mock.py"};
        args.insert(args.end(), outcome.begin(), outcome.end());
        mock = std::make_unique<SenderProcess>("/usr/bin/python3", args,
                                               std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address,
                                                                        "PATH=/usr/bin:/bin"});
        ASSERT_TRUE(mock->line(*main, "ready"));
    }
    std::vector<std::string> calls() {
        // Lines the mock printed earlier, such as "ready", are left out by remembering where the
        // new ones begin. The mock ends its list with "end", which tells the reader to stop
        // waiting and is removed from the result.
        std::size_t before = mock->lines().size();
        mock->write("calls\n");
        mock->line(*main, "end");
        auto lines = mock->lines();
        std::vector<std::string> out(lines.begin() + static_cast<long>(before), lines.end());
        out.erase(std::remove(out.begin(), out.end(), "end"), out.end());
        return out;
    }
    void TearDown() override {
        // The mock is stopped while its bus still runs. Resetting an empty pointer does nothing,
        // so this also works if startMock() did not get to the end.
        mock.reset();
        bus.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::shared_ptr<ManualQueue> main = ManualQueue::make();
    TempDir dir;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<SenderProcess> mock;
};

TEST_F(PackageKitInstallerTest, handsTheFileToInstallFilesAndReadsTheOutcome) {
    startMock({"1"});
    // No file of this name is created; what counts is that the path arrives at the mock unchanged,
    // as the recorded call shows.
    auto outcome = PackageKitInstaller::install("/var/cache/q.deb");
    EXPECT_EQ(outcome.kind, PackageKitInstaller::Outcome::Kind::installed) << outcome.detail;
    EXPECT_EQ(calls(), std::vector<std::string>{"InstallFiles 0 /var/cache/q.deb"});
}

TEST_F(PackageKitInstallerTest, aRefusedAuthorisationIsACancellationAndOtherErrorsFail) {
    // The first argument is the same in both halves of the test, so it is the second one that
    // separates a cancellation from a failure.
    startMock({"2", "48"});
    EXPECT_EQ(PackageKitInstaller::install("/var/cache/q.deb").kind, PackageKitInstaller::Outcome::Kind::cancelled);
    // Called by hand to end the first mock and bus, so that the second startMock() begins on a new
    // bus. GoogleTest calls it once more at the end for the second pair.
    TearDown();
    startMock({"2", "29"});
    auto outcome = PackageKitInstaller::install("/var/cache/q.deb");
    EXPECT_EQ(outcome.kind, PackageKitInstaller::Outcome::Kind::failed);
    EXPECT_EQ(outcome.detail, "refused");
}

TEST(PackageKitInstallerNoBusTest, failsWithoutASystemBus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", 1);
    // A bus that cannot be reached must come back as an ordinary failed outcome, without an
    // exception and without waiting forever.
    EXPECT_EQ(PackageKitInstaller::install("/x.deb").kind, PackageKitInstaller::Outcome::Kind::failed);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvel
