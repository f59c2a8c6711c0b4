#pragma once
// One running receive-and-show session with one sender. It owns everything
// that makes this computer the sender's display: the video sink, the view in
// its full-screen window, audio playback, local input capture and forwarding,
// a power assertion that keeps the machine awake, and a statistics tick once
// a second. It answers the sender's control messages, acknowledges every
// fourth shown frame, reports the frame rate, and tells its owner when the
// connection has ended.
//
// Threads: control, video and audio arrive on the connection's queue. ping,
// setBrightness, setVolume and requestDiagnostics are answered there; every
// other effect on the view, the window, the forwarding state or the owner is
// posted to the main queue. The frame counters are shared between the
// decoder's queue and the tick under counterLock_. start, stop, setForwarding
// and the on… callbacks belong to the main thread.
//
// Layer session: one sender shown, heard and driven. It may use discovery, trust
// and everything below them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/net/LinkInfo.h"
#include "platform/dispatch/Queue.h"
#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "session/SessionScreen.h"
#include "session/StatisticsWindow.h"
#include "session/StreamStatistics.h"
#include "session/VideoGeometry.h"

namespace quorvel {

class AudioPlayer;
struct Desktop;
class InputCapture;
class PeerConnection;
class VideoSink;

class DisplaySession : public std::enable_shared_from_this<DisplaySession> {
public:
    static constexpr Seconds statsInterval = 1.0;
    // One acknowledgement for this many shown frames.
    static constexpr std::int64_t framesPerAcknowledgement = 4;
    // A forwarded local mouse movement outranks the sender's cursor reports
    // for this long, so that the overlay does not jump back.
    static constexpr Seconds localMouseWins = 0.3;
    // A running stream is logged only in seconds divisible by this; a
    // stalled one every second.
    static constexpr std::int64_t statsLogPeriod = 30;

    // What the session drives: standard() gives the real things; tests build
    // their own, where an absent part is left out and an empty function does
    // nothing (levels then read 0.5).
    struct Parts {
        std::shared_ptr<VideoSink> sink;
        std::function<std::unique_ptr<SessionScreen>(const std::shared_ptr<VideoSink>&)> screen;
        std::shared_ptr<AudioPlayer> audio;
        std::shared_ptr<InputCapture> input;
        // Held while the session runs; dropping it releases the assertion.
        std::function<std::shared_ptr<void>()> keepAwake;
        std::function<float()> brightness;
        std::function<float()> volume;
        std::function<void(float)> setBrightness;
        std::function<void(float)> setVolume;
        std::function<void()> sleepDisplay;
        std::function<void()> wakeDisplay;
        std::function<Control::Diagnostics()> diagnostics;
        std::function<void(Point)> warpPointer;
        // The primary display in global pixels, origin top left.
        std::function<Rect()> primaryDisplay;
        // Told of each release of held keys (tests watch the order).
        std::function<void()> heldKeysReleased;

        // The real things, on `desktop`.
        static Parts standard(const std::shared_ptr<const Desktop>& desktop);
    };

    static std::shared_ptr<DisplaySession> make(std::shared_ptr<PeerConnection> conn, DeviceInfo peer,
                                                Parts parts);
    ~DisplaySession();
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

    // Takes the connection and the sink over (their callbacks come here from
    // now on), before start() brings up the rest; start() does it itself
    // when nobody did. For an owner that must answer the sender before the
    // session starts without losing what the sender sends in reply.
    void takeOver();
    // Main thread, once: window, audio, capture, power assertion, forwarding
    // on, statistics timer.
    void start();
    // Closes the connection and tears down; onEnded is not called here (the
    // connection's close may still call it later).
    void stop();

    void send(const Control& message);
    void sendLevels();
    void setForwarding(bool on, bool notifyPeer);

    bool forwarding() const { return forwarding_; }
    bool sleptBecauseOfPeer() const { return sleptBecauseOfPeer_; }
    bool peerUserStopped() const { return peerUserStopped_; }
    const DeviceInfo& peer() const { return peer_; }
    const LinkInfo& link() const { return link_; }
    // Pictures decoded in the last tick period, as the sender is told.
    double fps() const { return fps_; }
    std::int64_t streamWidth() const { return streamWidth_; }
    std::int64_t streamHeight() const { return streamHeight_; }
    const std::shared_ptr<VideoSink>& sink() const { return sink_; }
    // The figures of the last tick, and whether the overlay shows them
    // (each tick then also logs them).
    const StreamStatistics& statistics() const { return statistics_; }
    bool statisticsShown() const { return statisticsShown_; }
    // The statistics chord: shows the overlay with the last figures, or hides it.
    void toggleStatistics();

    // Set before start(); called on the main queue.
    std::function<void(std::optional<std::string>)> onEnded;
    std::function<void(bool)> onForwardingChanged;
    // Pictures drawn on the screen in the last tick period.
    std::function<void(double)> onStats;
    std::function<void(std::int64_t, std::int64_t)> onConfig;

    // What the input capture calls (main thread): a local event to forward,
    // and a push against the edge of the desktop.
    void forwardEvent(const InputEvent& event);
    void edgeSwitch(bool toSender, Point global);
    // A point in global pixels (origin top left of the desktop) in the unit
    // square of the picture; (0.5, 0.5) without a view.
    Point mapToVideo(double x, double y) const;

    // The sender's messages, on the connection's queue.
    void handle(const Control& message);
    // A frame the sink enqueued, on the decoder's queue.
    void frameShown(double timestamp);

private:
    DisplaySession(std::shared_ptr<PeerConnection> conn, DeviceInfo peer, Parts parts);

    void connectSink();
    void installConnectionCallbacks();
    Rect primaryDisplay() const;
    void ended(std::error_code error);
    void tick();
    void gatherStatistics();
    void showStatistics();
    void teardown();
    // Capture and playback end on the main thread, before the window goes.
    static void stopPlayback(const std::shared_ptr<InputCapture>& input, const std::shared_ptr<AudioPlayer>& audio);
    // Runs `work` on the main queue while the session exists and has not been torn down.
    void onMain(std::function<void(DisplaySession&)> work);

    const std::shared_ptr<PeerConnection> conn_;
    const DeviceInfo peer_;
    const LinkInfo link_;
    Parts parts_;
    const std::shared_ptr<VideoSink> sink_;
    std::unique_ptr<SessionScreen> screen_;  // the view and the window; from start to teardown
    const std::shared_ptr<AudioPlayer> audio_;
    const std::shared_ptr<InputCapture> input_;
    Timer statsTimer_;
    std::shared_ptr<void> keepAwake_;

    // The sender's newest controlMode not yet applied on the main thread.
    static constexpr int noPendingMode = -1;
    std::atomic<int> pendingMode_{noPendingMode};

    // Guards the three below; nothing else is taken while it is held.
    std::mutex counterLock_;
    std::int64_t framesThisSecond_ = 0;
    std::int64_t frameCounter_ = 0;
    bool gotFirstFrame_ = false;

    // Main thread only.
    Seconds lastLocalMouse_ = 0;
    bool forwarding_ = true;
    std::int64_t streamWidth_ = 0;
    std::int64_t streamHeight_ = 0;
    double fps_ = 0;
    std::optional<StatisticsWindow> statisticsWindow_;  // from start
    StreamStatistics statistics_;
    bool statisticsShown_ = false;
    SessionScreen::PictureCounts shownCounts_;  // the screen's counts at the last tick
    std::int64_t undecodedLogged_ = 0;  // the sink's dropped frames as of the last statistics line
    std::int64_t lateSkipsLogged_ = 0;  // the sink's skips to a keyframe, likewise
    bool sleptBecauseOfPeer_ = false;
    bool peerUserStopped_ = false;
    bool started_ = false;
    bool tookOver_ = false;
    bool tornDown_ = false;  // effects of messages still queued are dropped
};

}  // namespace quorvel
