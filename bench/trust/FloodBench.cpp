// Whether a trusted sender 40 ms away still gets in while strangers on the
// local network flood the receiver, against the same sender with no flood in
// the same run.
//
// The receiver is the real gate behind the real listener. The sender is a
// real initiating peer connection that says hello as soon as its handshake
// is done and tries again every 2 s, through a relay that holds every byte
// 20 ms each way. The flood comes straight from loopback addresses of the
// sender's own /24 (127.0.0.2 on), 400 or 1500 connections a second from 3
// or 59 addresses; half of them never send a byte, half send the first
// handshake message and then nothing. An attempt counts when the gate
// admits the sender within 5 s. The gate gets the places a process with the
// usual soft limit of 1024 descriptors has, and those of a raised one.
//
// Prints, per flood: attempts admitted in time and the median time to
// admission, each as a ratio against the sender without a flood:
// "ratio admitted …" (1.0: as many got in as without the flood) and
// "ratio time …" (how many times longer than without the flood).
//
// FLOOD_ATTEMPTS changes the number of attempts (10).

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/net/DescriptorLimit.h"
#include "platform/net/TcpListener.h"
#include "secure/PeerConnection.h"
#include "support/DelayProxy.h"
#include "trust/Incoming.h"
#include "trust/Trust.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto oneWay = 20ms;
constexpr auto retryEvery = 2s;
constexpr auto inTime = 5s;
constexpr auto warmUp = 3s;  // the flood fills the places first

// Strangers connecting at a steady rate from the given addresses: the even
// ones silent, the odd ones with the first handshake message and then
// silent. Each socket is closed here once the receiver has closed it.
class Flood {
public:
    Flood(std::uint16_t port, int perSecond, std::vector<std::string> from)
        : port_(port), perSecond_(perSecond), from_(std::move(from)), thread_([this] { run(); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    long opened() const { return opened_; }
    long closedByReceiver() const { return closed_; }

private:
    void run() {
        const int poller = ::epoll_create1(0);
        const auto begun = Clock::now();
        std::vector<int> open;
        long made = 0;
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
            for (const long due = static_cast<long>(elapsed * perSecond_); made < due; ++made)
                connect(poller, from_[made % from_.size()], made % 2 == 1);
            epoll_event events[256];
            const int n = ::epoll_wait(poller, events, 256, 1);
            for (int i = 0; i < n; ++i) handle(poller, events[i]);
        }
        ::close(poller);
        for (const auto& [fd, stopper] : sockets_) ::close(fd);
    }

    void connect(int poller, const std::string& from, bool stopper) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return;
        }
        epoll_event wanted{};
        wanted.events = EPOLLIN | EPOLLRDHUP | (stopper ? EPOLLOUT : 0u);
        wanted.data.fd = fd;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &wanted);
        sockets_.emplace_back(fd, stopper);
        ++opened_;
    }

    void handle(int poller, const epoll_event& event) {
        const int fd = event.data.fd;
        if (event.events & EPOLLOUT) {
            // Connected: the first handshake message, an ephemeral key.
            std::uint8_t first[5 + 32] = {4, 0, 0, 0, 32};
            for (std::size_t i = 5; i < sizeof first; ++i) first[i] = static_cast<std::uint8_t>(i * 7 + fd);
            (void)::send(fd, first, sizeof first, MSG_NOSIGNAL);
            epoll_event wanted{};
            wanted.events = EPOLLIN | EPOLLRDHUP;
            wanted.data.fd = fd;
            ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &wanted);
        }
        if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            char sink[512];
            ssize_t got;
            while ((got = ::recv(fd, sink, sizeof sink, 0)) > 0) {
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(fd);
                std::erase_if(sockets_, [fd](const auto& s) { return s.first == fd; });
                ++closed_;
            }
        }
    }

    const std::uint16_t port_;
    const int perSecond_;
    const std::vector<std::string> from_;
    std::vector<std::pair<int, bool>> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0}, closed_{0};
    std::thread thread_;
};

struct Attempts {
    int admitted = 0;
    int total = 0;
    std::vector<double> seconds;  // to admission, of those admitted
    double median() const {
        if (seconds.empty()) return 0;
        auto s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// The receiver: the gate behind a listener, on the main queue.
struct Receiver {
    std::shared_ptr<Incoming> gate;
    std::shared_ptr<TcpListener> listener = TcpListener::make(TcpParameters::interactive());
    std::atomic<int> admitted{0};

    explicit Receiver(std::size_t places) {
        gate = Incoming::make([] { return std::string("busy"); }, places);
        gate->onHello = [this](const std::shared_ptr<PeerConnection>& pc, const DeviceInfo&, Intent) {
            ++admitted;
            pc->close();
        };
        listener->start(MainQueue::get(), nullptr, [weak = std::weak_ptr<Incoming>(gate)](auto connection) {
            if (auto gate = weak.lock()) gate->accept(std::move(connection));
        });
    }
    ~Receiver() {
        listener->cancel();
        MainQueue::get()->drain();
    }
};

// The sender's attempts, as the development sender makes them: a fresh
// connection every retryEvery until the gate admits it or inTime is over.
Attempts tryAsSender(Receiver& receiver, std::uint16_t via, const Trust& senderTrust, const DeviceInfo& me,
                     int attempts) {
    Attempts result;
    for (int a = 0; a < attempts; ++a) {
        const int before = receiver.admitted;
        const auto begun = Clock::now();
        auto tried = begun - retryEvery;
        std::vector<std::shared_ptr<PeerConnection>> connections;
        while (receiver.admitted == before && Clock::now() - begun <= inTime) {
            if (Clock::now() - tried >= retryEvery) {
                tried = Clock::now();
                auto pc = PeerConnection::make(TcpConnection::make({"127.0.0.1", via}, TcpParameters::interactive()),
                                               "out", true, senderTrust.identity());
                pc->onReady = [weak = std::weak_ptr<PeerConnection>(pc), me] {
                    if (auto pc = weak.lock()) pc->send(Control::Hello{me, Intent::push, true});
                };
                pc->start();
                connections.push_back(pc);
            }
            std::this_thread::sleep_for(1ms);
        }
        ++result.total;
        if (receiver.admitted > before) {
            ++result.admitted;
            result.seconds.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
        }
        for (auto& pc : connections) pc->close();
        std::this_thread::sleep_for(100ms);
    }
    return result;
}

std::vector<std::string> addresses(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
    return out;
}

}  // namespace

int main() {
    auto home = std::filesystem::temp_directory_path() / "quorvel-flood-bench";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    Log::Testing::setMirror([](std::string_view) {});
    // The flood's own sockets live in this process too.
    DescriptorLimit::raise();
    const int attempts = std::getenv("FLOOD_ATTEMPTS") ? std::atoi(std::getenv("FLOOD_ATTEMPTS")) : 10;

    auto receiverTrust = std::make_shared<Trust>(home / "receiver");
    Trust::useShared(receiverTrust);
    Trust senderTrust(home / "sender");
    DeviceInfo me;
    me.id = "flood-bench-sender";
    me.name = "Sender";
    const auto& key = senderTrust.identity()->publicKey();
    receiverTrust->add(Bytes(key.begin(), key.end()), me);

    struct Condition {
        int perSecond, from;
    };
    const Condition floods[] = {{400, 3}, {1500, 3}, {400, 59}, {1500, 59}};
    for (const std::size_t descriptors : {std::size_t{1024}, DescriptorLimit::current()}) {
        const std::size_t places = Incoming::placesFor(descriptors);
        std::printf("places %zu (descriptor limit %zu)\n", places, descriptors);
        Attempts baseline;
        {
            Receiver receiver(places);
            bench::DelayProxy proxy(receiver.listener->port(), oneWay);
            baseline = tryAsSender(receiver, proxy.port(), senderTrust, me, attempts);
        }
        std::printf("  no flood: %d/%d admitted, median %.3f s\n", baseline.admitted, baseline.total,
                    baseline.median());
        for (const auto& f : floods) {
            Receiver receiver(places);
            bench::DelayProxy proxy(receiver.listener->port(), oneWay);
            Flood flood(receiver.listener->port(), f.perSecond, addresses(f.from));
            std::this_thread::sleep_for(warmUp);
            std::atomic<int> waitingAtStart{0};
            MainQueue::get()->async([&] { waitingAtStart = receiver.gate->waiting(); });
            MainQueue::get()->drain();
            const Attempts got = tryAsSender(receiver, proxy.port(), senderTrust, me, attempts);
            std::printf("  %d/s from %d: %d/%d admitted, median %.3f s (%d waiting at start, %ld opened, %ld closed)\n",
                        f.perSecond, f.from, got.admitted, got.total, got.median(), waitingAtStart.load(), flood.opened(),
                        flood.closedByReceiver());
            const std::string label = std::to_string(f.perSecond) + "/s from " + std::to_string(f.from) +
                                      ", " + std::to_string(places) + " places";
            std::printf("ratio admitted %s: %.2f (flood / no flood)\n", label.c_str(),
                        baseline.admitted ? double(got.admitted) / baseline.admitted : 0.0);
            if (got.admitted && baseline.admitted)
                std::printf("ratio time %s: %.2f (flood / no flood)\n", label.c_str(), got.median() / baseline.median());
        }
    }
    Log::Testing::drain();
    std::filesystem::remove_all(home);
    return 0;
}
