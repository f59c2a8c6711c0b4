#pragma once
// Streams pictures to an accepted receiver: first the stream's shape
// (streamConfig), then one video packet per frame interval, each a frame of
// the test pattern or the file, encoded at once. A keyframe request from the
// receiver makes the next picture an IDR picture with its parameter sets.
// With the cursor on, the cursor's image goes first and its position moves
// with every frame.
//
// The newest picture wins: while the connection still holds maxInflight
// frames that have not left, the frame of that interval is skipped rather than
// queued behind them.
//
// A file sent as it is (codedFile) goes out picture by picture at the times
// the file gives them, starting again at its end; there a keyframe request
// skips to the file's next keyframe, and so does a frame the connection has
// no room for, since the pictures after a missing one cannot be decoded.
//
// With sound asked for, its payloads go alongside, paced on their own.
//
// Encoding runs on the serial queue "quorvel.encode"; start, stop and
// requestKeyframe may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <variant>

#include "CodedFile.h"
#include "FrameSource.h"
#include "SenderOptions.h"
#include "VideoEncoder.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Time.h"

namespace quorvel {

class PeerConnection;
class AudioStreamer;

class Streamer : public std::enable_shared_from_this<Streamer> {
public:
    static constexpr std::int64_t maxInflight = 2;

    struct Counts {
        std::int64_t frames = 0;     // packets handed to the connection
        std::int64_t keyframes = 0;  // of them
        // Intervals without a frame: the connection was behind (with a coded
        // file, each time passes over the pictures up to its next keyframe).
        std::int64_t skipped = 0;
    };

    // A streamer with its encoder and source open, or why there is none.
    static std::variant<std::shared_ptr<Streamer>, std::string> make(const StreamSettings& settings,
                                                                     std::shared_ptr<PeerConnection> connection);

    // What is streamed: the settings asked for, with the file's own shape
    // when it is sent as it is.
    const StreamSettings& settings() const { return settings_; }

    void start();
    void stop();
    // The next picture becomes a keyframe.
    void requestKeyframe();
    Counts counts() const;

    // The source ran dry (a file that cannot be read on); on the queue.
    std::function<void()> onSourceEnded;
    // A frame with this capture timestamp is about to go to the connection,
    // at this time, with its picture's number in a file sent as it is; on
    // the queue.
    std::function<void(Seconds timestamp, Seconds at, std::optional<long> position)> onSent;

private:
    Streamer(const StreamSettings& settings, std::shared_ptr<PeerConnection> connection,
             std::unique_ptr<VideoEncoder> encoder, std::unique_ptr<FrameSource> source,
             std::unique_ptr<CodedFile> coded);
    void tick();
    // The file's picture that is due, then a wake-up when the next one is.
    void sendCoded();
    void send(const VideoPacket& packet, std::optional<long> position);
    void sourceEnded();
    void sendCursorPosition();

    const StreamSettings settings_;
    const std::shared_ptr<PeerConnection> connection_;
    const std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<VideoEncoder> encoder_;  // with source_, or none for coded_
    std::unique_ptr<FrameSource> source_;
    std::unique_ptr<CodedFile> coded_;
    std::optional<CodedFile::Frame> due_;  // on queue_: the file's picture to send next
    Seconds origin_ = 0;                   // on queue_: the media time of the file's time 0
    std::shared_ptr<AudioStreamer> audio_;  // none without sound
    Timer timer_;  // on queue_
    long index_ = 0;  // on queue_
    std::atomic<bool> keyframeWanted_{true};
    std::atomic<bool> stopped_{false};

    std::atomic<std::int64_t> frames_{0}, keyframes_{0}, skipped_{0};
};

}  // namespace quorvel
