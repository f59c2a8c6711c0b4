#include "platform/pulse/PulsePlayback.h"

#include <sys/time.h>

#include <thread>
#include <utility>

namespace quorvel {

namespace {

constexpr pa_sample_spec streamFormat{PA_SAMPLE_FLOAT32LE, AudioOutput::sampleRate, AudioOutput::channels};
constexpr std::uint32_t bytesPerFrame = sizeof(float) * AudioOutput::channels;

constexpr std::uint32_t msBytes(std::uint32_t ms) { return ms * AudioOutput::sampleRate / 1000 * bytesPerFrame; }

void freeSamples(void* samples) { delete[] static_cast<float*>(samples); }

std::string errorText(pa_context* c) { return pa_strerror(c ? pa_context_errno(c) : PA_ERR_UNKNOWN); }

// What a start still under way hears when the output is closed.
constexpr const char* closedText = "closed before it was open";

}  // namespace

// Holds the loop's lock for a scope; on the loop's own thread (inside a
// callback) the lock is already held.
class PulsePlayback::Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~Locked() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

PulsePlayback::PulsePlayback(std::chrono::milliseconds openTimeout) : openTimeout_(openTimeout) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

PulsePlayback::~PulsePlayback() {
    if (!loop_) return;
    // The last owner can let go inside a buffer's report, on the loop's own
    // thread, which cannot wait for itself to end: there the loop is stopped
    // from a thread of its own once the callback has returned.
    const bool onLoop = pa_threaded_mainloop_in_thread(loop_);
    {
        Locked locked(loop_);
        notice_ = nullptr;
    }
    closeAll();
    // Stopping the loop wakes its poll and joins its thread; a server that
    // does not answer has no say in that.
    if (onLoop) {
        std::thread([loop = loop_] {
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
        }).detach();
    } else {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

void PulsePlayback::setOnConfigurationChange(std::function<void()> notice) {
    if (!loop_) return;
    Locked locked(loop_);
    notice_ = std::move(notice);
}

void PulsePlayback::start(Opened done) {
    std::optional<std::string> error;
    std::vector<Opened> answer{std::move(done)};
    std::deque<Pending> dropped;
    if (!loop_) {
        error = "no PulseAudio main loop";
    } else if (pa_threaded_mainloop_in_thread(loop_)) {
        error = "started on the sound thread";
    } else {
        Locked locked(loop_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            waiting_.push_back(std::move(answer.front()));
            answer.clear();
            if (waiting_.size() == 1) {
                dropped = closeStream();
                pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
                timeval when;
                pa_timeval_add(pa_gettimeofday(&when), std::chrono::microseconds(openTimeout_).count());
                deadline_ = api->time_new(api, &when, &PulsePlayback::expired, this);
                const bool connected = context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
                error = connected ? openStream() : connectContext();
                if (error) answer = endOpening(true);
            }
        }
    }
    finished(std::move(dropped));
    report(std::move(answer), error);
}

void PulsePlayback::report(std::vector<Opened> waiting, const std::optional<std::string>& error) {
    for (auto& w : waiting)
        if (w) w(error);
}

void PulsePlayback::finished(std::deque<Pending> buffers) {
    for (auto& b : buffers)
        if (b.done) b.done();
}

std::vector<PulsePlayback::Opened> PulsePlayback::endOpening(bool failed) {
    if (deadline_) {
        pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
        deadline_ = nullptr;
    }
    // Nothing is written before the stream is ready, so this drops no
    // buffer; the next try starts from a new connection.
    if (failed) closeContext();
    return std::exchange(waiting_, {});
}

// The state callback is set once the call is made: what fails at once is
// seen here, everything later comes through the loop.
std::optional<std::string> PulsePlayback::connectContext() {
    closeContext();  // one that is not ready will not become so
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvel Empfänger");
    if (!context_) return std::string("no PulseAudio context");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        return errorText(context_);
    pa_context_set_state_callback(context_, &PulsePlayback::contextState, this);
    return std::nullopt;
}

std::optional<std::string> PulsePlayback::openStream() {
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context_, "Ton", &streamFormat, &map);
    if (!stream_) return errorText(context_);
    written_ = 0;
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = msBytes(targetMs);
    attr.prebuf = msBytes(prebufMs);
    attr.minreq = msBytes(minreqMs);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0 ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        return errorText(context_);
    pa_stream_set_state_callback(stream_, &PulsePlayback::streamState, this);
    pa_stream_set_underflow_callback(stream_, &PulsePlayback::underflow, this);
    return std::nullopt;
}

// The context is there: follow what the server does from now on, and open
// the stream.
void PulsePlayback::contextReady() {
    // A restarted server ends this connection (the context fails); another
    // default sink shows as a server change.
    pa_context_set_subscribe_callback(context_, &PulsePlayback::event, this);
    if (auto* op = pa_context_subscribe(
            context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
            nullptr, nullptr))
        pa_operation_unref(op);
    if (auto error = openStream()) failOpening(*error);
}

// On the loop's thread: the last thing a callback does, since a report can
// let go of this object.
void PulsePlayback::failOpening(const std::string& why) { report(endOpening(true), why); }

void PulsePlayback::expired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    self->failOpening(pa_strerror(PA_ERR_TIMEOUT));
}

void PulsePlayback::stop() {
    if (!loop_ || pa_threaded_mainloop_in_thread(loop_)) return;
    closeAll();
}

void PulsePlayback::closeAll() {
    std::deque<Pending> dropped;
    std::vector<Opened> waiting;
    {
        Locked locked(loop_);
        waiting = endOpening(false);
        dropped = closeContext();
    }
    report(std::move(waiting), closedText);
    finished(std::move(dropped));
}

std::deque<PulsePlayback::Pending> PulsePlayback::closeStream() {
    if (timer_) {
        pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
        timer_ = nullptr;
        timerArmed_ = false;
    }
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    written_ = 0;
    return std::exchange(pending_, {});
}

std::deque<PulsePlayback::Pending> PulsePlayback::closeContext() {
    auto dropped = closeStream();
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    return dropped;
}

void PulsePlayback::schedule(AudioBuffer buffer, Completion done) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(buffer.frames) * bytesPerFrame;
    if (loop_ && buffer.samples && bytes > 0) {
        Locked locked(loop_);
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            float* samples = buffer.samples.release();
            // The library copies into its shared memory and frees the
            // buffer through the callback, or keeps it as it is.
            if (pa_stream_write(stream_, samples, bytes, &freeSamples, 0, PA_SEEK_RELATIVE) == 0) {
                written_ += bytes;
                pending_.push_back({written_, std::move(done)});
                armTimer();
                return;
            }
            delete[] samples;
        }
    }
    if (done) done();
}

// While buffers wait, ask for the playback position every few milliseconds;
// the automatic updates alone come too rarely to keep the count close.
void PulsePlayback::armTimer() {
    if (timerArmed_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), timingInterval);
    if (timer_)
        api->time_restart(timer_, &when);
    else
        timer_ = api->time_new(api, &when, &PulsePlayback::tick, this);
    timerArmed_ = timer_ != nullptr;
}

void PulsePlayback::tick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    self->timerArmed_ = false;
    if (!self->stream_) return;
    if (auto* op = pa_stream_update_timing_info(self->stream_, &PulsePlayback::timing, self)) pa_operation_unref(op);
    if (!self->pending_.empty()) self->armTimer();
}

std::deque<PulsePlayback::Pending> PulsePlayback::takePlayed(std::uint64_t position) {
    std::deque<Pending> played;
    while (!pending_.empty() && pending_.front().end <= position) {
        played.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return played;
}

void PulsePlayback::timing(pa_stream* s, int success, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    if (!success || s != self->stream_) return;
    pa_usec_t usec = 0;
    if (pa_stream_get_time(s, &usec) < 0) return;
    auto played = self->takePlayed(pa_usec_to_bytes(usec, &streamFormat));
    finished(std::move(played));
}

// The server ran out: everything written has been played.
void PulsePlayback::underflow(pa_stream* s, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    if (s != self->stream_) return;
    auto played = self->takePlayed(self->written_);
    finished(std::move(played));
}

void PulsePlayback::contextState(pa_context* c, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    if (c != self->context_) return;
    const auto state = pa_context_get_state(c);
    if (self->opening()) {
        if (state == PA_CONTEXT_READY)
            self->contextReady();
        else if (!PA_CONTEXT_IS_GOOD(state))
            self->failOpening(errorText(c));
    } else if (!PA_CONTEXT_IS_GOOD(state) && self->stream_) {
        self->lost();
    }
}

void PulsePlayback::streamState(pa_stream* s, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    if (s != self->stream_) return;
    const auto state = pa_stream_get_state(s);
    if (self->opening()) {
        if (state == PA_STREAM_READY)
            report(self->endOpening(false), std::nullopt);
        else if (!PA_STREAM_IS_GOOD(state))
            self->failOpening(errorText(self->context_));
    } else if (!PA_STREAM_IS_GOOD(state)) {
        self->lost();
    }
}

void PulsePlayback::event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                          (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE);
    if (!relevant || !self->stream_) return;
    if (auto* op = pa_context_get_server_info(c, &PulsePlayback::serverInfo, self)) pa_operation_unref(op);
}

// A stream on another sink than the default one follows the default.
void PulsePlayback::serverInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<PulsePlayback*>(data);
    if (!info || !self->stream_ || pa_stream_get_state(self->stream_) != PA_STREAM_READY) return;
    const char* current = pa_stream_get_device_name(self->stream_);
    const char* wanted = info->default_sink_name;
    if (current && wanted && std::string_view(current) != wanted) self->lost();
}

// The stream cannot go on: its buffers will never play. Close it, report
// them, and tell the owner, which opens a new one through start().
void PulsePlayback::lost() {
    auto dropped = closeStream();
    // A report can let go of the last owner, and with it of this object:
    // from here on only what is held on the stack.
    auto notice = notice_;
    finished(std::move(dropped));
    if (notice) notice();
}

std::optional<std::chrono::microseconds> PulsePlayback::serverLatency() {
    if (!loop_) return std::nullopt;
    Locked locked(loop_);
    if (!stream_) return std::nullopt;
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info) return std::nullopt;
    return std::chrono::microseconds(info->sink_usec + info->transport_usec);
}

}  // namespace quorvel
