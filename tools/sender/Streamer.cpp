/*
 * Feeds a connection with pictures, and sound if asked for, from one of two sources. make opens
 * everything that can fail, and start then puts the work on the serial queue. There tick, driven
 * by a repeating timer, paints and encodes a frame, while sendCoded passes on a file's own
 * pictures and sets a fresh timer for each next one. Both end in send, which reports, hands over
 * and counts. Other threads reach this work only through atomic flags and counters or by queueing
 * a task.
 */
#include "Streamer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "AudioStreamer.h"
#include "CursorImage.h"
#include "FileSource.h"
#include "TestPattern.h"
#include "platform/dispatch/Weak.h"
#include "secure/PeerConnection.h"

namespace quorvel {

std::variant<std::shared_ptr<Streamer>, std::string> Streamer::make(const StreamSettings& asked,
                                                                     std::shared_ptr<PeerConnection> connection) {
    StreamSettings settings = asked;
    std::unique_ptr<VideoEncoder> encoder;
    std::unique_ptr<FrameSource> source;
    std::unique_ptr<CodedFile> coded;
    if (settings.codedFile) {
        auto file = CodedFile::open(*settings.codedFile);
        if (auto* why = std::get_if<std::string>(&file)) return *why;
        coded = std::move(std::get<std::unique_ptr<CodedFile>>(file));
        // Assigns only the VideoSettings part, so the cursor, sound and file choices survive while
        // the shape becomes the file's. The stream config and the pacing later read it from here.
        static_cast<VideoSettings&>(settings) = coded->settings();
    } else {
        auto opened = VideoEncoder::open(settings);
        if (auto* why = std::get_if<std::string>(&opened)) return *why;
        encoder = std::move(std::get<std::unique_ptr<VideoEncoder>>(opened));
        if (settings.file) {
            auto file = FileSource::open(*settings.file);
            if (auto* why = std::get_if<std::string>(&file)) return *why;
            source = std::move(std::get<std::unique_ptr<FileSource>>(file));
        } else {
            source = std::make_unique<TestPattern>();
        }
    }
    std::unique_ptr<AudioSource> sound;
    if (settings.audio && settings.audio->wav) {
        auto wav = AudioSource::wav(*settings.audio->wav);
        if (auto* why = std::get_if<std::string>(&wav)) return *why;
        sound = std::move(std::get<std::unique_ptr<AudioSource>>(wav));
    } else if (settings.audio) {
        sound = AudioSource::tone(settings.audio->toneHz);
    }
    // The constructor is private, which rules out make_shared. The connection is copied, not
    // moved, because the sound callback below still needs it.
    auto streamer = std::shared_ptr<Streamer>(
        new Streamer(settings, connection, std::move(encoder), std::move(source), std::move(coded)));
    // The callback holds the connection weakly, so sound does not keep it alive; payloads that
    // come after its end are dropped.
    if (sound)
        streamer->audio_ = AudioStreamer::make(std::move(sound), [weak = std::weak_ptr(connection)](auto payload) {
            if (auto c = weak.lock()) c->sendAudio(payload);
        });
    return streamer;
}

Streamer::Streamer(const StreamSettings& settings, std::shared_ptr<PeerConnection> connection,
                   std::unique_ptr<VideoEncoder> encoder, std::unique_ptr<FrameSource> source,
                   std::unique_ptr<CodedFile> coded)
    : settings_(settings),
      connection_(std::move(connection)),
      queue_(SerialQueue::make("quorvel.encode")),
      encoder_(std::move(encoder)),
      source_(std::move(source)),
      coded_(std::move(coded)) {}

void Streamer::start() {
    queue_->async(weakly(shared_from_this(), [](Streamer& s) {
        // A second start while the timer runs does nothing, and since stopped_ is never cleared, a
        // stopped streamer cannot be started again.
        if (s.stopped_ || !s.timer_.cancelled()) return;
        s.connection_->send(Control::StreamConfig{
            StreamConfig{s.settings_.width, s.settings_.height, s.settings_.tenBit, s.settings_.fps}});
        if (s.settings_.cursor) {
            s.connection_->send(Control::Cursor{CursorImage::png(), CursorImage::hotX, CursorImage::hotY,
                                                CursorImage::width, CursorImage::height,
                                                static_cast<double>(s.settings_.width)});
        }
        if (s.audio_) s.audio_->start();
        if (s.coded_) {
            s.sendCoded();
            return;
        }
        // The first picture goes out at once instead of one interval later.
        s.tick();
        s.timer_ = s.queue_->every(1.0 / s.settings_.fps, weakly(s.shared_from_this(), [](Streamer& t) { t.tick(); }));
    }));
}

// The flag is set at once, so a tick already queued does nothing; the timer belongs to the queue
// and is cancelled there. A picture being encoded at that moment may still go out after this
// returns.
void Streamer::stop() {
    stopped_ = true;
    if (audio_) audio_->stop();
    queue_->async(weakly(shared_from_this(), [](Streamer& s) { s.timer_.cancel(); }));
}

void Streamer::requestKeyframe() { keyframeWanted_ = true; }

Streamer::Counts Streamer::counts() const { return {frames_, keyframes_, skipped_}; }

void Streamer::tick() {
    if (stopped_) return;
    // Checked before painting, so a skipped interval neither advances index_ nor uses up a pending
    // keyframe request.
    if (connection_->inflightVideo() >= maxInflight) {
        ++skipped_;
        return;
    }
    if (!source_->paint(encoder_->frame(), index_)) {
        sourceEnded();
        return;
    }
    ++index_;
    // Reads and clears in one step: a request that arrives during the encode counts for the next
    // picture. The flag starts out true, which makes the first picture a keyframe.
    const bool keyframe = keyframeWanted_.exchange(false);
    for (const VideoPacket& packet : encoder_->encode(Time::media(), keyframe)) send(packet, std::nullopt);
    if (settings_.cursor) sendCursorPosition();
}

// A picture is due at origin_ + due_->at on the media clock. Each jump to another keyframe
// therefore moves origin_, or the picture would seem far too early or late.
void Streamer::sendCoded() {
    if (stopped_) return;
    const Seconds now = Time::media();
    const Seconds interval = 1.0 / settings_.fps;
    if (!due_) {
        // The first picture: a keyframe, at once.
        keyframeWanted_ = false;
        due_ = coded_->nextKeyframe();
        if (due_) origin_ = now - due_->at;
    } else if (connection_->inflightVideo() >= maxInflight) {
        // The pictures after a missing one cannot be decoded: the next
        // keyframe instead, one interval on.
        ++skipped_;
        due_ = coded_->nextKeyframe();
        // At 25 fps with now = 100 and a keyframe at 4.0 in the file, origin_ becomes 96.04 and
        // the picture is due at 100.04.
        if (due_) origin_ = now + interval - due_->at;
    } else if (keyframeWanted_.exchange(false) && !due_->packet.keyframe) {
        due_ = coded_->nextKeyframe();
        if (due_) origin_ = now - due_->at;
    }
    if (!due_) {
        sourceEnded();
        return;
    }
    if (origin_ + due_->at <= now) {
        ++index_;
        // The time of sending stands in for a capture time, so latencies are measured from here.
        due_->packet.timestamp = now;
        send(due_->packet, due_->position);
        if (settings_.cursor) sendCursorPosition();
        due_ = coded_->next();
        if (!due_) {
            sourceEnded();
            return;
        }
        // Far behind (a machine that stalled): on from now, without a burst.
        if (origin_ + due_->at < now - 1) origin_ = now - due_->at;
    }
    // The clock is read again because sending took time; an overdue picture gets a delay of 0.
    timer_ = queue_->after(std::max(0.0, origin_ + due_->at - Time::media()),
                           weakly(shared_from_this(), [](Streamer& s) { s.sendCoded(); }));
}

void Streamer::sourceEnded() {
    stopped_ = true;
    timer_.cancel();
    if (onSourceEnded) onSourceEnded();
}

void Streamer::send(const VideoPacket& packet, std::optional<long> position) {
    // A packet that cannot be serialized is dropped without being reported or counted.
    auto bytes = packet.serialize();
    if (!bytes) return;
    // Told before the frame leaves, so that the report comes before any
    // answer to it.
    if (onSent) onSent(packet.timestamp, Time::media(), position);
    connection_->sendVideo(*bytes);
    ++frames_;
    if (packet.keyframe) ++keyframes_;
}

// The angle follows the picture count, not the clock: at 60 fps a lap takes 240 pictures, and
// skipped intervals hold the cursor still. Both coordinates stay between 0.15 and 0.85.
void Streamer::sendCursorPosition() {
    // Once round an ellipse every four seconds.
    const double angle = 2 * std::numbers::pi * static_cast<double>(index_) / (4.0 * settings_.fps);
    connection_->send(Control::CursorPos{0.5 + 0.35 * std::cos(angle), 0.5 + 0.35 * std::sin(angle), true});
}

}  // namespace quorvel
