/*
 * Reads and sets the volume and mute state of the default sink with synchronous calls that block
 * the calling thread. A read or a change builds its own Client, which connects, runs its requests
 * on a private main loop and disconnects on destruction, so no connection is kept between calls.
 * Connecting, reading and writing all draw on one deadline set at construction. A failure or
 * timeout at any step comes back as nullopt or false. The address override is the only state
 * shared between calls.
 */
#include "platform/pulse/PulseVolume.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quorvel::PulseVolume {
namespace {

// The server resolves this name to whatever the default sink is right now.
constexpr const char* defaultSink = "@DEFAULT_SINK@";

std::mutex serverLock;
std::string serverOverride;

std::string server() {
    std::lock_guard lock(serverLock);
    return serverOverride;
}

// One connection to the server on a private main loop, iterated on the
// calling thread until a step is done or the deadline has passed.
class Client {
public:
    Client() : deadline_(std::chrono::steady_clock::now() + callTimeout) {
        loop_ = pa_mainloop_new();
        if (!loop_) return;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorvel");
        if (!context_) return;
        const std::string address = server();
        if (pa_context_connect(context_, address.empty() ? nullptr : address.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return;
        // The wait also ends when the context fails or terminates, so the state is checked again
        // before the client counts as ready.
        ready_ = iterateUntil([this] {
            const auto s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }
    // The context runs on the loop's API, so it must go before the loop is freed.
    ~Client() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ready() const { return ready_; }
    pa_context* context() const { return context_; }

    // Waits for `op` to finish; false when it did not in time.
    bool await(pa_operation* op) {
        if (!op) return false;
        // An operation also leaves the running state when the connection is lost, so true means
        // finished, not successful; success comes from what the callback stored.
        const bool done = iterateUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // Cancelling keeps the callback from firing later into the caller's result, which lives on
        // the stack.
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    struct Sink {
        bool found = false;
        pa_cvolume volume{};
        bool muted = false;
    };

    Sink defaultSinkInfo() {
        Sink sink;
        auto onInfo = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            // A found sink is followed by one more call that only ends the list, and an error also
            // comes with eol set; neither carries a sink to copy.
            if (eol || !info) return;
            auto* s = static_cast<Sink*>(user);
            s->found = true;
            s->volume = info->volume;
            s->muted = info->mute != 0;
        };
        if (!await(pa_context_get_sink_info_by_name(context_, defaultSink, onInfo, &sink))) return {};
        return sink;
    }

    // Runs a write and reports whether the server accepted it.
    template <class Start>
    bool write(Start start) {
        bool ok = false;
        auto onDone = [](pa_context*, int success, void* user) { *static_cast<bool*>(user) = success != 0; };
        return await(start(onDone, &ok)) && ok;
    }

private:
    template <class Done>
    bool iterateUntil(Done done) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline_ - std::chrono::steady_clock::now());
            // A negative timeout would make the poll wait without limit, so an expired deadline
            // has to end here.
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0)
                return false;
        }
        return true;
    }

    std::chrono::steady_clock::time_point deadline_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
};

}  // namespace

std::optional<Level> read() {
    Client client;
    if (!client.ready()) return std::nullopt;
    const auto sink = client.defaultSinkInfo();
    if (!sink.found || !pa_cvolume_valid(&sink.volume)) return std::nullopt;
    // The loudest channel stands for the sink: 32768 and 16384 of 65536 read as 0.5, and 98304,
    // above the normal maximum, reads as 1.
    const float level = static_cast<float>(pa_cvolume_max(&sink.volume)) / static_cast<float>(PA_VOLUME_NORM);
    return Level{std::clamp(level, 0.0f, 1.0f), sink.muted};
}

bool setVolume(float volume) {
    Client client;
    if (!client.ready()) return false;
    auto sink = client.defaultSinkInfo();
    if (!sink.found || !pa_cvolume_valid(&sink.volume)) return false;
    // 0.5 becomes 32768; channels at 65536 and 32768 are then scaled to 32768 and 16384.
    const auto target = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0f, 1.0f) * PA_VOLUME_NORM));
    // Scaling keeps the balance between the channels; a silent sink has
    // no balance left to keep.
    if (pa_cvolume_max(&sink.volume) == PA_VOLUME_MUTED)
        pa_cvolume_set(&sink.volume, sink.volume.channels, target);
    else
        pa_cvolume_scale(&sink.volume, target);
    return client.write([&](auto onDone, bool* ok) {
        return pa_context_set_sink_volume_by_name(client.context(), defaultSink, &sink.volume, onDone, ok);
    });
}

bool setMuted(bool on) {
    Client client;
    if (!client.ready()) return false;
    // Needs no reading first, as the new mute state does not depend on the old one.
    return client.write([&](auto onDone, bool* ok) {
        return pa_context_set_sink_mute_by_name(client.context(), defaultSink, on ? 1 : 0, onDone, ok);
    });
}

namespace Testing {
void useServer(std::string address) {
    std::lock_guard lock(serverLock);
    serverOverride = std::move(address);
}
}  // namespace Testing

}  // namespace quorvel::PulseVolume
