#pragma once
// A private PulseAudio server for one test, with a null sink "test_sink" at
// 48 kHz stereo, in a runtime folder of its own; stopped by process id. The
// test process reaches it through PULSE_SERVER, which the object sets.
// `record()` starts parec on the sink's monitor and collects what it hears.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quorvel::testing {

// What parec hears on a monitor: interleaved 16-bit stereo frames.
class Recording {
public:
    Recording(const std::string& server, const std::string& source) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no other child keeps it open
        std::vector<std::string> argv{"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                      "--latency-msec=5", "--device=" + source};
        parec_ = ChildProcess(Launch{.argv = argv, .env = {"PULSE_SERVER=" + server}, .out = fds[1]});
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            std::int16_t chunk[1024];
            for (;;) {
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n <= 0) return;
                std::lock_guard guard(mutex_);
                // parec writes whole samples; a cut one would shift channels.
                tail_.insert(tail_.end(), reinterpret_cast<std::uint8_t*>(chunk),
                             reinterpret_cast<std::uint8_t*>(chunk) + n);
                const std::size_t whole = tail_.size() / 2 * 2;
                for (std::size_t i = 0; i < whole; i += 2)
                    samples_.push_back(static_cast<std::int16_t>(tail_[i] | (tail_[i + 1] << 8)));
                tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(whole));
            }
        });
    }
    ~Recording() { finish(); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Ends parec and returns everything it heard.
    std::vector<std::int16_t> finish() {
        parec_.stop();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return samples();
    }
    std::vector<std::int16_t> samples() const {
        std::lock_guard guard(mutex_);
        return samples_;
    }
    bool running() const { return parec_.started(); }

private:
    ChildProcess parec_;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> tail_;
    std::vector<std::int16_t> samples_;
};

class PulseServer {
public:
    PulseServer() {
        std::filesystem::create_directories(dir_.path() / "home");
        address_ = "unix:" + (dir_.path() / "pulse" / "native").string();
        ::setenv("PULSE_SERVER", address_.c_str(), 1);
        start();
    }
    ~PulseServer() {
        stop();
        ::unsetenv("PULSE_SERVER");
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server (again) and waits until it answers.
    bool start() {
        server_ = ChildProcess({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                                "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                "--load=module-null-sink sink_name=test_sink rate=48000 channels=2",
                                "--load=module-native-protocol-unix auth-anonymous=1"},
                               {"XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + (dir_.path() / "home").string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pactl({"info"})) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return keepSmall("test_sink");
    }
    // Another null sink, ready for streams.
    bool addSink(const std::string& name) {
        return pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"}) &&
               keepSmall(name);
    }
    // The latency of sink `name` as pactl reports it; long when unknown.
    std::chrono::microseconds sinkLatency(const std::string& name) const {
        const std::string out = pactlOutput("list sinks");
        const auto sink = out.find("Name: " + name + "\n");
        const auto at = sink == std::string::npos ? sink : out.find("Latency: ", sink);
        if (at == std::string::npos) return std::chrono::hours(1);
        return std::chrono::microseconds(std::atoll(out.c_str() + at + 9));
    }
    // What pactl prints for `args` (words without quotes) against this server.
    std::string pactlOutput(const std::string& args) const {
        std::vector<std::string> argv{"pactl"};
        std::istringstream words(args);
        for (std::string word; words >> word;) argv.push_back(word);
        return capture(argv, {"PULSE_SERVER=" + address_}).value_or("");
    }
    // An idle null sink renders two seconds ahead, and a stream that joins
    // can take back only its own small latency of that: it would be heard
    // seconds late. A stream of silence at low latency keeps the sink
    // rendering in small steps once that first block is over, the way a
    // sound card's sink behaves.
    bool keepSmall(const std::string& sink) {
        keepers_.emplace_back(std::vector<std::string>{"pacat", "--raw", "--latency-msec=10", "--device=" + sink,
                                                       "/dev/zero"},
                              std::vector<std::string>{"PULSE_SERVER=" + address_});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (sinkLatency(sink) < std::chrono::milliseconds(50)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Ends the server at once, the way a crash would.
    void kill() {
        server_.stop(SIGKILL);
        keepers_.clear();
    }
    // Freezes the server and lets it go on: a hung server. Also from a
    // watchdog's thread: the server is reaped only by stop() and kill().
    void pause() { if (server_.started()) ::kill(server_.pid(), SIGSTOP); }
    void resume() { if (server_.started()) ::kill(server_.pid(), SIGCONT); }
    void stop() {
        resume();
        keepers_.clear();
        server_.stop();
    }

    // Runs pactl against this server; true when it succeeds.
    bool pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto status = ChildProcess(argv, {"PULSE_SERVER=" + address_}).wait();
        return status && *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    std::unique_ptr<Recording> record(const std::string& source = "test_sink.monitor") const {
        return std::make_unique<Recording>(address_, source);
    }

    bool running() const { return server_.started(); }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    ChildProcess server_;
    std::vector<ChildProcess> keepers_;  // one low-latency stream of silence per sink
};

}  // namespace quorvel::testing
