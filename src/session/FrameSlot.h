#pragma once
// The hand-over between decoder and view: room for exactly one picture. The
// newest picture wins; one the view has not drawn yet is replaced, never
// queued behind it, so a slow screen costs frames, not latency.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "session/TimingWindow.h"
#include "session/VideoFrame.h"

namespace quorvel {

class FrameSlot {
public:
    // Called on the decoder's thread when a picture arrives in an empty slot,
    // so the view schedules one redraw per picture it can actually show. May
    // be set while pictures already flow (the view comes after the decoder).
    void setOnFrame(std::function<void()> onFrame) {
        std::lock_guard lock(mutex_);
        onFrame_ = std::move(onFrame);
    }

    void put(VideoFrame frame) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            if (!frame.blank()) ++arrived_;
            if (frame_) ++replaced_;
            else notify = onFrame_;
            frame_ = std::move(frame);
        }
        if (notify) notify();
    }

    std::optional<VideoFrame> take() {
        std::lock_guard lock(mutex_);
        std::optional<VideoFrame> f = std::move(frame_);
        frame_.reset();
        return f;
    }

    // Gives back a picture taken but not drawn, unless a newer one has
    // arrived meanwhile: it is then drawn as if it had just arrived.
    void giveBack(VideoFrame frame) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            if (frame_) return;
            frame_ = std::move(frame);
            notify = onFrame_;
        }
        if (notify) notify();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        frame_.reset();
    }

    // Pictures replaced before the view took them.
    std::uint64_t replaced() const {
        std::lock_guard lock(mutex_);
        return replaced_;
    }

    // Pictures put in, blank ones aside.
    std::uint64_t arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

    // How long pictures took to decode, recorded by the decoder, and how
    // long they then waited until drawn, recorded by the view; each guards itself.
    TimingWindow& decodeTimes() { return decodeTimes_; }
    TimingWindow& waitTimes() { return waitTimes_; }

private:
    TimingWindow decodeTimes_, waitTimes_;
    mutable std::mutex mutex_;
    std::optional<VideoFrame> frame_;  // guarded by mutex_
    std::function<void()> onFrame_;    // guarded by mutex_
    std::uint64_t replaced_ = 0;       // guarded by mutex_
    std::uint64_t arrived_ = 0;        // guarded by mutex_
};

}  // namespace quorvel
