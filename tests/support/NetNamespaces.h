#pragma once
// Two network namespaces of one test's own, joined by a veth pair, for what
// only a real network shows: a link that goes away under a connection. Made
// with ip(8), which needs root; where namespaces are not allowed, `skipReason`
// says why and the test skips. Sockets belong to the namespace of the thread
// that creates them, so a test makes each inside(...) the namespace it wants,
// and accepted sockets follow their listener.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::testing {

class NetNamespaces {
public:
    // The two ends' addresses, each inside its own namespace only.
    static constexpr const char* addressA = "10.77.0.1";
    static constexpr const char* addressB = "10.77.0.2";

    NetNamespaces() : a_("quorvel-a-" + std::to_string(::getpid())), b_("quorvel-b-" + std::to_string(::getpid())) {
        if (::geteuid() != 0) {
            skipReason = "network namespaces need root";
            return;
        }
        if (!run("ip netns add " + a_) || !run("ip netns add " + b_)) {
            skipReason = "network namespaces are not allowed here (ip netns add failed)";
            return;
        }
        made_ = true;
        if (!run("ip -n " + a_ + " link add va type veth peer name vb netns " + b_) ||
            !run("ip -n " + a_ + " addr add " + addressA + "/24 dev va") ||
            !run("ip -n " + b_ + " addr add " + addressB + "/24 dev vb") ||
            !run("ip -n " + a_ + " link set va up") || !run("ip -n " + b_ + " link set vb up") ||
            !run("ip -n " + a_ + " link set lo up") || !run("ip -n " + b_ + " link set lo up"))
            skipReason = "no veth pair between network namespaces (ip link add … type veth failed)";
    }
    ~NetNamespaces() {
        if (!made_) return;
        run("ip netns del " + a_);
        run("ip netns del " + b_);
    }
    NetNamespaces(const NetNamespaces&) = delete;
    NetNamespaces& operator=(const NetNamespaces&) = delete;

    std::optional<std::string> skipReason;

    // Runs `fn` on this thread inside side A's (or B's) namespace, then
    // returns the thread to where it was.
    template <class Fn>
    bool inA(Fn fn) { return inside(a_, fn); }
    template <class Fn>
    bool inB(Fn fn) { return inside(b_, fn); }

    // The link goes away as a pulled cable or a vanished Wi-Fi does: B's end
    // goes down, and A's end loses its carrier with it.
    bool cutLink() { return run("ip -n " + b_ + " link set vb down"); }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    template <class Fn>
    static bool inside(const std::string& name, Fn fn) {
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
        if (entered) {
            fn();
            ::setns(home, CLONE_NEWNET);
        }
        if (there >= 0) ::close(there);
        if (home >= 0) ::close(home);
        return entered;
    }

    const std::string a_, b_;
    bool made_ = false;
};

}  // namespace quorvel::testing
