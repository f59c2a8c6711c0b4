/*
 * Paces a source: a repeating timer on the serial queue reads one payload per tick and passes it
 * to the send callback. start and stop post their work to that queue, so the timer is touched
 * nowhere else.
 */
#include "AudioStreamer.h"

#include <vector>

#include "platform/dispatch/Weak.h"

namespace quorvel {

std::shared_ptr<AudioStreamer> AudioStreamer::make(std::unique_ptr<AudioSource> source, Send send,
                                                   std::shared_ptr<SerialQueue> queue) {
    if (!queue) queue = SerialQueue::make("quorvel.audio-send");
    return std::shared_ptr<AudioStreamer>(new AudioStreamer(std::move(source), std::move(send), std::move(queue)));
}

AudioStreamer::AudioStreamer(std::unique_ptr<AudioSource> source, Send send, std::shared_ptr<SerialQueue> queue)
    : source_(std::move(source)), send_(std::move(send)), queue_(std::move(queue)) {}

void AudioStreamer::start() {
    queue_->async(weakly(shared_from_this(), [](AudioStreamer& s) {
        // A second start leaves the running timer alone, and after stop() none starts again, as
        // stopped_ is never reset.
        if (s.stopped_ || !s.timer_.cancelled()) return;
        s.timer_ = s.queue_->every(interval, weakly(s.shared_from_this(), [](AudioStreamer& t) { t.tick(); }));
    }));
}

void AudioStreamer::stop() {
    // Set ahead of the queued cancel, so that a tick still waiting on the queue sends nothing.
    stopped_ = true;
    queue_->async(weakly(shared_from_this(), [](AudioStreamer& s) { s.timer_.cancel(); }));
}

void AudioStreamer::tick() {
    if (stopped_) return;
    std::vector<std::uint8_t> payload(framesPerPayload * AudioSource::frameBytes);
    source_->read(payload);
    send_(payload);
    ++payloads_;
}

}  // namespace quorvel
