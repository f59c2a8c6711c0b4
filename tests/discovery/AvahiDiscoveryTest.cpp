// Discovery against a real Avahi daemon on the loopback interface, checked
// with Avahi's own tools. avahi-test.sh starts the private bus and the
// daemon (the CTest fixture does it once for all of these tests; run alone,
// the binary does it itself).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "AvahiDaemon.h"
#include "LogCapture.h"
#include "discovery/AvahiDnsSd.h"
#include "discovery/Discovery.h"
#include "support/ChildProcess.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

const std::string script = QUORVEL_AVAHI_SCRIPT;
const std::string stateDir = QUORVEL_AVAHI_DIR;

int run(const std::string& command) { return runCommand(command); }

// Collects standard output only. A command that cannot be started gives an empty string, and the
// exit status is ignored, so callers judge by the text alone.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

bool alive(const std::string& pidFile) { return pidAlive(pidFile); }

// Registered while static objects are initialised, after the two strings above that it copies.
// GoogleTest takes ownership, so nothing here deletes it, and the variable exists only for the
// call's effect.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new AvahiEnvironment(script, stateDir));

// A failed assertion leaves only this helper: the test is marked as failed, but the caller goes
// on.
void stopDaemon() { ASSERT_EQ(run("bash " + script + " stop-daemon " + stateDir), 0); }
void startDaemon() { ASSERT_EQ(run("bash " + script + " start-daemon " + stateDir), 0); }

// avahi-browse -p escapes "\" and "\"" with a backslash and every byte
// outside printable ASCII (also the space in names) as \DDD, decimal.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs three digits after the backslash. "\195\188" becomes the two bytes of "ü" in
        // UTF-8.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            // A backslash before anything else stands for the next character. One at the very end
            // of the text has no partner and is kept by the branch below.
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// One resolved line of `avahi-browse -rtp`:
// =;lo;IPv4;Name;_qorvexlink._tcp;local;host.local;127.0.0.1;7000;"k=v" "k2=v2"
struct Browsed {
    std::string interface;
    std::string name;
    std::string address;
    int port = 0;
    TxtMap txt;
};

std::vector<Browsed> avahiBrowse() {
    std::vector<Browsed> out;
    // The time limit keeps a browse that does not end by itself from blocking the test. Errors are
    // dropped, so a daemon that is not running looks like an empty network.
    std::string all = output("timeout 20 avahi-browse -rtp " + std::string(Discovery::serviceType) + " 2>/dev/null");
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        // Only lines that begin with "=" are resolved; those that merely announce a service carry
        // no address, port or TXT.
        if (line.rfind("=;", 0) != 0) continue;
        std::vector<std::string> fields;
        std::size_t at = 0;
        // Splits off just the nine fields before the TXT data, so semicolons inside the TXT
        // entries do no harm. In the example above, field 1 is "lo", 3 the name, 7 the address and
        // 8 the port.
        for (int i = 0; i < 9; ++i) {
            std::size_t semi = line.find(';', at);
            fields.push_back(line.substr(at, semi - at));
            at = semi + 1;
        }
        Browsed b{fields[1], unescape(fields[3]), fields[7], std::stoi(fields[8]), {}};
        // The TXT entries: "…" separated by spaces, with \" inside.
        const std::string txt = line.substr(at);
        for (std::size_t i = 0; i < txt.size(); ++i) {
            if (txt[i] != '"') continue;
            std::string raw;
            // Collects up to the closing quote. A backslash always takes the next character with
            // it, so an escaped quote does not end the entry; the escapes themselves are resolved
            // afterwards on the whole entry.
            for (++i; i < txt.size() && txt[i] != '"'; ++i) {
                raw += txt[i];
                if (txt[i] == '\\' && i + 1 < txt.size()) raw += txt[++i];
            }
            const std::string entry = unescape(raw);
            const auto equals = entry.find('=');
            // Splits at the first "=", so "k=a=b" gives k the value "a=b". An entry without "="
            // becomes a key with an empty value.
            b.txt[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
        }
        out.push_back(std::move(b));
    }
    return out;
}

// What avahi-browse sees, for failure messages.
std::string seen() {
    std::string out;
    for (const auto& b : avahiBrowse()) out += "\n  " + b.name + " port " + std::to_string(b.port);
    return out;
}

std::vector<Browsed> browsedNamed(const std::string& name) {
    std::vector<Browsed> out;
    for (auto& b : avahiBrowse())
        if (b.name == name) out.push_back(b);
    return out;
}

// Polls every 100 ms until the condition holds. The limit is only checked between calls, so a slow
// condition such as a browse can overrun it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last try after the limit, for a condition that came true during the final sleep.
    return condition();
}

// avahi-publish -s, for as long as the object lives.
class Published {
public:
    Published(const std::string& name, std::uint16_t port, const std::vector<std::string>& txt,
              const std::vector<std::string>& options = {})
        : Published([&] {
              std::vector<std::string> args = {"avahi-publish", "-s"};
              args.insert(args.end(), options.begin(), options.end());
              // The options have to stand before the name, because name, type, port and TXT
              // entries are told apart by position.
              args.insert(args.end(), {name, std::string(Discovery::serviceType), std::to_string(port)});
              args.insert(args.end(), txt.begin(), txt.end());
              return args;
          }()) {}
    // Any avahi-publish command line.
    explicit Published(std::vector<std::string> args) : child_(std::move(args)) {}
    void stop() { child_.stop(); }
    bool running() const { return child_.started(); }

private:
    ChildProcess child_;
};

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection as soon as a socket listens there, so this shows a
    // listener even when nobody has accepted yet.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// The process id keeps names apart from those of other test processes. A death test's child runs
// the binary afresh and so gets names of its own.
const std::string unique = std::to_string(::getpid());

class AvahiDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // New names for every test: the daemon may still remember those of
        // the test before for a moment and would then pick further
        // alternatives.
        static int test = 0;
        const std::string n = unique + "-" + std::to_string(++test);
        me.id = "SELF-" + n;
        me.name = "Quorvel Prüfstand " + n;
        txt = {{"id", me.id},     {"name", me.name}, {"model", "MacBookPro11,1"}, {"mname", "MacBook Pro"},
               {"pw", "2560"},    {"ph", "1600"},    {"disp", "1"},               {"src", "0"},
               {"busy", "0"},     {"sb", "0"},       {"ro", "1"},                 {"v", "0.1"},
               {"sec", "2"}};
    }
    void TearDown() override {
        // Released here rather than with the fixture: the mutex and the peer list are declared
        // later and would be destroyed first, while the callback set in make() uses both.
        discoveries.clear();
        // Whatever a test did to the daemon, the next one finds it running.
        if (!alive(stateDir + "/avahi.pid")) startDaemon();
    }

    std::shared_ptr<Discovery> make() {
        auto d = Discovery::make(AvahiDnsSd::make());
        // Set before start() is called, so no list is missed. Each call brings the complete list
        // and replaces the old one; the lock is needed because the callback need not run on the
        // test's thread.
        d->onPeers = [this](const std::vector<DiscoveredPeer>& list) {
            std::lock_guard lock(mutex);
            peers = list;
        };
        discoveries.push_back(d);
        return d;
    }

    // Returns a copy, so the caller can look at it without the lock while new lists arrive. Two
    // calls in a row may see different lists.
    std::optional<DiscoveredPeer> peer(const std::string& id) {
        std::lock_guard lock(mutex);
        for (const auto& p : peers)
            if (p.id == id) return p;
        return std::nullopt;
    }

    // Every line avahi-browse shows for `name` passes `check`, and there is one.
    ::testing::AssertionResult seenByAvahi(const std::string& name, const std::function<bool(const Browsed&)>& check) {
        const bool ok = eventually([&] {
            auto found = browsedNamed(name);
            // The check for an empty result is needed because all_of is true for an empty range.
            // Requiring every line to pass also waits out a moment in which old and new data are
            // both shown.
            return !found.empty() && std::all_of(found.begin(), found.end(), check);
        });
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "avahi-browse shows:" << seen();
    }

    LogCapture logs;
    DeviceInfo me;
    TxtMap txt;
    std::vector<std::shared_ptr<Discovery>> discoveries;
    std::mutex mutex;
    std::vector<DiscoveredPeer> peers;
};

TEST_F(AvahiDiscoveryTest, avahiBrowseShowsEveryTxtKeyAndValueOfTheAdvertisement) {
    auto d = make();
    d->start(me, txt);
    ASSERT_TRUE(seenByAvahi(me.name, [&](const Browsed& b) { return b.port == d->port(); }));
    const auto found = browsedNamed(me.name);
    ASSERT_EQ(found.size(), 1u);  // loopback, IPv4 only
    EXPECT_EQ(found[0].interface, "lo");
    EXPECT_EQ(found[0].address, "127.0.0.1");
    // Compares the whole maps, so an additional key fails as well as a missing or changed one.
    EXPECT_EQ(found[0].txt, txt);
    EXPECT_TRUE(logs.waitForLog("Im Netzwerk auffindbar als „" + me.name + "“", 5s));
}

TEST_F(AvahiDiscoveryTest, updateTxtChangesWhatAvahiBrowseSeesInPlace) {
    auto d = make();
    d->start(me, txt);
    // Waits until the first record is visible, so that the change below is an update of a
    // registered service and not part of its registration.
    ASSERT_TRUE(seenByAvahi(me.name, [&](const Browsed& b) { return b.txt == txt; }));
    const auto port = d->port();
    auto later = txt;
    later["disp"] = "0";
    later["busy"] = "1";
    d->updateTXT(me.name, later);
    ASSERT_TRUE(seenByAvahi(me.name, [&](const Browsed& b) { return b.txt == later; }));
    const auto found = browsedNamed(me.name);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, port);
    // Only the record changed: no second registration under a new name.
    EXPECT_TRUE(browsedNamed(me.name + " #2").empty());
}

TEST_F(AvahiDiscoveryTest, browsingFindsAServicePublishedWithAvahiPublishAndNoticesItGo) {
    const std::string other = "OTHER-" + unique;
    const std::string instance = "Fremder Mac " + unique;
    // The empty name and the width that is not a number are deliberate; the checks below expect a
    // fallback for each.
    Published published(instance, 7123,
                        {"id=" + other, "name=", "model=iMac19,1", "disp=1", "busy=0", "sec=2", "v=2.0", "pw=x"});
    ASSERT_TRUE(published.running());
    auto d = make();
    d->start(me, txt);
    ASSERT_TRUE(eventually([&] { return peer(other).has_value(); }));
    const auto p = *peer(other);
    EXPECT_EQ(p.name, instance);  // empty "name": the instance name
    EXPECT_EQ(p.model, "iMac19,1");
    EXPECT_EQ(p.kind(), DeviceKind::imac);
    EXPECT_TRUE(p.displayAvailable);
    EXPECT_TRUE(p.canReceive());
    EXPECT_TRUE(p.encrypted);
    EXPECT_EQ(p.version, "2.0");
    // "pw=x" is no number and has to come out as 0 without costing the peer its other values.
    EXPECT_EQ(p.panelWidth, 0);
    ASSERT_EQ(p.interfaces.size(), 1u);
    EXPECT_EQ(p.interfaces[0].name, "lo");
    EXPECT_EQ(p.interfaces[0].type, NetInterfaceType::loopback);
    EXPECT_EQ(p.endpoints, (std::vector<TcpEndpoint>{{"127.0.0.1", 7123}}));
    // Our own advertisement is browsed too, and left out by its id.
    ASSERT_TRUE(seenByAvahi(me.name, [](const Browsed&) { return true; }));
    EXPECT_FALSE(peer(me.id).has_value());

    published.stop();
    // The list has to shrink again by itself once the publisher has withdrawn the service.
    EXPECT_TRUE(eventually([&] { return !peer(other).has_value(); }));
}

TEST_F(AvahiDiscoveryTest, aServiceThatCouldNotBeResolvedIsAskedForAgainAndFoundOnceItsHostAnswers) {
    // Its host has no address yet: as after a lost answer, or addresses that
    // aged out while the service record stayed.
    const std::string other = "GHOST-" + unique;
    const std::string host = "quorvel-ghost-" + unique + ".local";
    // The -H option names a host for which nobody publishes an address, so the service can be seen
    // but not resolved.
    Published published("Geist " + unique, 7124, {"id=" + other, "name=Geist"}, {"-H", host});
    ASSERT_TRUE(published.running());
    auto d = make();
    d->start(me, txt);
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : logs.system())
            if (line.starts_with("Dienst „Geist " + unique + "“ nicht aufgelöst")) return true;
        return false;
    }, 30s)) << "the resolver did not fail";
    // The peer must not be listed without an endpoint, even though its service record is known.
    EXPECT_FALSE(peer(other).has_value());

    // Publishes only the missing address, with -R leaving out the reverse record. The service
    // record does not change, so no new announcement of it can help: the peer appears only if
    // resolving is tried again.
    Published address({"avahi-publish", "-a", "-R", host, "127.0.0.1"});
    ASSERT_TRUE(address.running());
    EXPECT_TRUE(eventually([&] { return peer(other).has_value(); }, 30s)) << "never asked again";
    if (auto p = peer(other)) EXPECT_EQ(p->endpoints, (std::vector<TcpEndpoint>{{"127.0.0.1", 7124}}));
}

TEST_F(AvahiDiscoveryTest, theBrowserFollowsAnotherReceiversTxtChanges) {
    DeviceInfo second = me;
    second.id = "SECOND-" + unique;
    second.name = "Zweiter Empfänger " + unique;
    auto secondTxt = txt;
    secondTxt["id"] = second.id;
    secondTxt["name"] = second.name;
    // Built without make(), so that its own peer lists do not overwrite those of the browsing
    // side, which this test looks at. It still goes into the fixture's list to be released with
    // the others.
    auto advertiser = Discovery::make(AvahiDnsSd::make());
    discoveries.push_back(advertiser);
    advertiser->start(second, secondTxt);

    auto d = make();
    d->start(me, txt);
    ASSERT_TRUE(eventually([&] { return peer(second.id).has_value(); }));
    EXPECT_EQ(peer(second.id)->name, second.name);
    EXPECT_TRUE(peer(second.id)->canReceive());
    EXPECT_EQ(peer(second.id)->endpoints, (std::vector<TcpEndpoint>{{"127.0.0.1", advertiser->port()}}));

    secondTxt["busy"] = "1";
    advertiser->updateTXT(second.name, secondTxt);
    // Tests for the peer first, since an update may leave it out of the list for a moment; the
    // condition then simply holds off until a later round.
    EXPECT_TRUE(eventually([&] { return peer(second.id) && peer(second.id)->busy; }));
    // A receiver that is busy counts as unable to receive, although its other values are
    // unchanged.
    EXPECT_FALSE(peer(second.id)->canReceive());
}

TEST_F(AvahiDiscoveryTest, aNameTakenByAnotherServiceIsAdvertisedUnderAvahisAlternative) {
    Published taken(me.name, 7124, {"id=TAKEN-" + unique});
    // The other service must hold the name before ours is started; otherwise ours could win it and
    // the other would be the one to collide.
    ASSERT_TRUE(seenByAvahi(me.name, [](const Browsed& b) { return b.port == 7124; }));
    auto d = make();
    d->start(me, txt);
    const std::string alternative = me.name + " #2";
    // The port shows that the alternative name belongs to our service and not to the one that took
    // the name.
    ASSERT_TRUE(seenByAvahi(alternative, [&](const Browsed& b) { return b.port == d->port() && b.txt == txt; }));
    EXPECT_TRUE(logs.waitForLog("Der Name „" + me.name + "“ ist im Netzwerk schon vergeben, angemeldet als „" +
                                    alternative + "“",
                                5s));

    // A TXT change keeps the alternative rather than colliding again.
    auto later = txt;
    later["busy"] = "1";
    d->updateTXT(me.name, later);
    EXPECT_TRUE(seenByAvahi(alternative, [&](const Browsed& b) { return b.txt == later; }));
}

TEST_F(AvahiDiscoveryTest, aNameLongerThanOneDnsLabelIsAdvertisedCut) {
    me.name = "Großraumbüro " + unique + " – Empfänger für die Präsentationen im Südflügel";
    txt["name"] = me.name;
    // Guards the test itself: size() counts bytes, umlauts take two, and a name within the limit
    // would not be cut at all.
    ASSERT_GT(me.name.size(), Discovery::maxInstanceName);
    auto d = make();
    d->start(me, txt);
    // The instance name is the shortened one, while the TXT entry keeps the full name for others
    // to show.
    EXPECT_TRUE(seenByAvahi(Discovery::instanceName(me.name),
                            [&](const Browsed& b) { return b.port == d->port() && b.txt.at("name") == me.name; }));
}

TEST_F(AvahiDiscoveryTest, survivesTheDaemonStoppingAndComesBackByItself) {
    auto d = make();
    d->start(me, txt);
    ASSERT_TRUE(seenByAvahi(me.name, [&](const Browsed& b) { return b.port == d->port(); }));
    const auto port = d->port();

    stopDaemon();
    // Waits for the discovery to notice the loss, so that the update below really falls into the
    // time without a daemon.
    ASSERT_TRUE(logs.waitForLog("Im Netzwerk nicht auffindbar: avahi-daemon läuft nicht.", 10s));
    EXPECT_TRUE(accepts(port));  // still listening
    // A change while the daemon is away goes out when it is back.
    auto later = txt;
    later["disp"] = "0";
    d->updateTXT(me.name, later);

    startDaemon();
    // Expects the old port with the new TXT data, so both the listener and the change made in
    // between must have survived.
    EXPECT_TRUE(seenByAvahi(me.name, [&](const Browsed& b) { return b.port == port && b.txt == later; }));
    EXPECT_EQ(d->port(), port);  // the same listener, not a restart
    const auto system = logs.system();
    EXPECT_NE(std::find(system.begin(), system.end(), "Browser-Status wartet (avahi-daemon läuft nicht)"),
              system.end());
    // Ready once after the first start and once after the daemon's return; more would mean that
    // the browser was started again needlessly.
    EXPECT_EQ(std::count(system.begin(), system.end(), "Browser-Status bereit"), 2);
}

TEST_F(AvahiDiscoveryTest, startedWithoutTheDaemonItAdvertisesOnceTheDaemonAppears) {
    // Stopped before the discovery exists, so its very first attempt fails. If the test ends
    // early, TearDown() starts the daemon again.
    stopDaemon();
    auto d = make();
    d->start(me, txt);
    ASSERT_TRUE(logs.waitForLog("Im Netzwerk nicht auffindbar: avahi-daemon läuft nicht.", 10s));
    EXPECT_TRUE(accepts(d->port()));

    startDaemon();
    // Nothing is called on the discovery after the daemon's start; it has to notice by itself and
    // register with the port it has had all along.
    EXPECT_TRUE(seenByAvahi(me.name, [&](const Browsed& b) { return b.port == d->port() && b.txt == txt; }));
    EXPECT_TRUE(logs.waitForLog("Im Netzwerk auffindbar als „" + me.name + "“", 5s));
}

// Runs in a process of its own (a death test re-executes the binary), since
// the D-Bus library settles on a bus address once per process.
[[noreturn]] void advertiseOnceBusAndDaemonAppear(const std::string& dir) {
    // Reports through standard error and a nonzero exit code, since that is what the parent
    // process sees of this one.
    auto fail = [](const char* why) {
        std::fprintf(stderr, "%s\n", why);
        std::_Exit(1);
    };
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/bus.sock").c_str(), 1);
    LogCapture logs;
    DeviceInfo me;
    me.id = "LATE-" + unique;
    me.name = "Spät gestartet " + unique;
    const TxtMap txt = {{"id", me.id}, {"name", me.name}};
    auto d = Discovery::make(AvahiDnsSd::make());
    d->start(me, txt);
    // No bus socket exists in the folder yet, so the complaint must be about the bus and not about
    // the daemon.
    if (!logs.waitForLog("Im Netzwerk nicht auffindbar: kein D-Bus-Systembus", 10s)) fail("no line about the bus");
    if (!accepts(d->port())) fail("not listening");
    // The daemons started here outlive this process; they must not hold the
    // pipe on which the test waits for it to end.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int n = std::stoi(fd.path().filename().string());
        // Leaves standard input, output and error alone. The flag takes effect only when a started
        // program replaces the process image, so this process goes on using its descriptors.
        if (n > 2) ::fcntl(n, F_SETFD, FD_CLOEXEC);
    }
    if (run("bash " + script + " start " + dir) != 0) fail("avahi-test.sh start");
    if (!eventually([&] { return !browsedNamed(me.name).empty(); })) fail("not advertised");
    // Released explicitly, because _Exit runs no destructors for local objects.
    d.reset();
    std::_Exit(0);
}

TEST(AvahiWithoutBusTest, startedWithoutAnyBusItAdvertisesOnceBusAndDaemonAppear) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A state folder of its own, so that bus and daemon of the other tests are not touched by the
    // start and stop here.
    const std::string dir = stateDir + "-late";
    // Clears what an interrupted earlier run may have left. The result is ignored, as normally
    // there is nothing to stop.
    run("bash " + script + " stop " + dir);
    // Where the fixture's daemon shares the machine's Avahi folder, the
    // second one can run only while the first is stopped, under the lock
    // that the fixture holds.
    const bool shared = alive(stateDir + "/lock.pid");
    if (shared) {
        stopDaemon();
        ::setenv("QUORVEL_AVAHI_LOCK_HOLDER", (stateDir + "/lock.pid").c_str(), 1);
    }
    EXPECT_EXIT(advertiseOnceBusAndDaemonAppear(dir), ::testing::ExitedWithCode(0), "");
    // The daemon started in the child outlives it, so it is stopped here, and before the fixture's
    // daemon returns, since the two cannot run together in the shared case.
    run("bash " + script + " stop " + dir);
    if (shared) {
        ::unsetenv("QUORVEL_AVAHI_LOCK_HOLDER");
        startDaemon();
    }
}

}  // namespace
