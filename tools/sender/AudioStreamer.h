#pragma once
// Sends sound as audio payloads paced in real time: every 10 ms the next
// 480 frames of the source, as the sending program does alongside the
// picture. Pacing runs on the serial queue "quorvel.audio-send"; start and
// stop may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "AudioSource.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"

namespace quorvel {

class AudioStreamer : public std::enable_shared_from_this<AudioStreamer> {
public:
    static constexpr Seconds interval = 0.01;
    static constexpr std::size_t framesPerPayload = 480;

    using Send = std::function<void(std::span<const std::uint8_t>)>;
    // `queue` paces the payloads; by default one of its own.
    static std::shared_ptr<AudioStreamer> make(std::unique_ptr<AudioSource> source, Send send,
                                               std::shared_ptr<SerialQueue> queue = nullptr);

    void start();
    void stop();
    std::int64_t payloads() const { return payloads_.load(); }

private:
    AudioStreamer(std::unique_ptr<AudioSource> source, Send send, std::shared_ptr<SerialQueue> queue);
    void tick();

    std::unique_ptr<AudioSource> source_;  // on queue_
    const Send send_;
    const std::shared_ptr<SerialQueue> queue_;
    Timer timer_;  // on queue_
    std::atomic<bool> stopped_{false};
    std::atomic<std::int64_t> payloads_{0};
};

}  // namespace quorvel
