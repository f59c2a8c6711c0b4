#pragma once
// The audio player's output on a PulseAudio server (PipeWire's speaks the same
// protocol): one playback stream of 48 kHz stereo float on the default sink,
// on a threaded main loop of its own.
//
// Each buffer is written to the stream at once (the server holds what is not
// yet played, so nothing waits here) and reported played once the stream's
// playback position, from the server's timing reports, has passed its end.
// A lost server, a failed stream or another default sink closes the stream,
// reports its buffers and gives the configuration-change notice; start()
// then opens it again.
//
// Opening goes by the loop's state callbacks: start() only asks the server
// and returns, so no caller ever waits for a server that does not answer.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioOutput.h"

namespace quorvel {

class PulsePlayback final : public AudioOutput {
public:
    // How long an opening may take before it counts as failed, unless the
    // maker says otherwise.
    static constexpr std::chrono::milliseconds connectTimeout{2000};
    // How often the playback position is asked for while buffers wait.
    static constexpr pa_usec_t timingInterval = 5 * PA_USEC_PER_MSEC;
    // The server's own buffering: small, so that what the player bounds is
    // what is heard. The stream starts once `prebufMs` are there, which the
    // player's leading silence always covers.
    static constexpr std::uint32_t targetMs = 20;
    static constexpr std::uint32_t prebufMs = 10;
    static constexpr std::uint32_t minreqMs = 5;

    explicit PulsePlayback(std::chrono::milliseconds openTimeout = connectTimeout);
    ~PulsePlayback() override;
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    void start(Opened opened) override;
    void stop() override;
    void schedule(AudioBuffer buffer, Completion done) override;
    void setOnConfigurationChange(std::function<void()> notice) override;

    // The server's latency behind the stream (the sink's own and the
    // transport's), as it last reported it; none without a stream.
    std::optional<std::chrono::microseconds> serverLatency();

private:
    struct Pending {
        std::uint64_t end;  // stream byte position after the buffer
        Completion done;
    };
    class Locked;

    // Called with the loop locked. Each asks the server and returns; an
    // error only for what fails at once.
    std::optional<std::string> connectContext();
    std::optional<std::string> openStream();
    void contextReady();
    bool opening() const { return !waiting_.empty(); }
    // Ends the opening under way, closing what it opened when it failed;
    // returns who waited for it, to be told once nothing here is touched
    // any more.
    std::vector<Opened> endOpening(bool failed);
    void failOpening(const std::string& why);
    // Called with the loop locked; return what must be reported.
    std::deque<Pending> closeStream();
    std::deque<Pending> closeContext();
    std::deque<Pending> takePlayed(std::uint64_t position);
    void lost();  // on the loop's thread
    void armTimer();

    // Closes everything, an opening under way included, and tells who
    // waited and whose buffers will not play, outside the loop's lock.
    void closeAll();
    static void report(std::vector<Opened> waiting, const std::optional<std::string>& error);
    static void finished(std::deque<Pending> buffers);
    static void contextState(pa_context* c, void* self);
    static void streamState(pa_stream* s, void* self);
    static void underflow(pa_stream* s, void* self);
    static void event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void serverInfo(pa_context* c, const pa_server_info* info, void* self);
    static void timing(pa_stream* s, int success, void* self);
    static void tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void expired(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);

    const std::chrono::milliseconds openTimeout_;
    pa_threaded_mainloop* loop_ = nullptr;
    // Everything below is touched only with the loop locked.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool timerArmed_ = false;
    // While an opening is under way: who waits for it, and its deadline.
    std::vector<Opened> waiting_;
    pa_time_event* deadline_ = nullptr;
    std::deque<Pending> pending_;
    std::uint64_t written_ = 0;  // bytes written to the current stream
    std::function<void()> notice_;
};

}  // namespace quorvel
