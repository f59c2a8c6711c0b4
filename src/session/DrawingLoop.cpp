#include "session/DrawingLoop.h"

#include "base/Log.h"
#include "platform/dispatch/Weak.h"

namespace quorvel {

// What the main thread and the decoder's thread tell the drawing, and what
// it has done: shared with the slot's onFrame, which holds it weakly.
struct DrawingLoop::State {
    std::mutex lock;
    std::condition_variable changed;
    DrawingLoop* loop = nullptr;  // none once the loop stops
    bool shown = false;           // the window is exposed
    bool dirty = false;           // the overlay changed since the last drawing
    bool picture = false;         // a picture arrived since the last drawing
    bool failed = false;          // a drawing failed and onFailure was told
    bool posted = false;          // a step waits in the main thread's queue
    Overlay overlay;

    bool due() const { return shown && !failed && (dirty || picture); }
};

DrawingLoop::DrawingLoop(std::unique_ptr<PictureDrawing> drawing, std::shared_ptr<FrameSlot> frames, Where where)
    : where_(where),
      frames_(std::move(frames)),
      state_(std::make_shared<State>()),
      drawing_(std::move(drawing)),
      mainContext_(std::make_unique<QObject>()) {
    state_->loop = this;
    if (where_ == Where::ownThread) thread_ = std::thread([this] { run(); });
    frames_->setOnFrame(weakly(state_, [](State& s) {
        std::lock_guard guard(s.lock);
        s.picture = true;
        if (s.loop) s.loop->wake();
    }));
}

DrawingLoop::~DrawingLoop() {
    frames_->setOnFrame({});
    {
        std::lock_guard guard(state_->lock);
        state_->loop = nullptr;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    // Steps and failures still queued for the main thread go with it.
    mainContext_.reset();
    drawing_.reset();
}

void DrawingLoop::show(Overlay overlay) {
    std::lock_guard guard(state_->lock);
    state_->overlay = std::move(overlay);
    state_->shown = true;
    state_->dirty = true;
    wake();
}

void DrawingLoop::pause() {
    std::lock_guard guard(state_->lock);
    state_->shown = false;
}

// With the state's lock held.
void DrawingLoop::wake() {
    if (!state_->due()) return;
    if (where_ == Where::ownThread) {
        state_->changed.notify_one();
        return;
    }
    if (state_->posted) return;
    state_->posted = true;
    QMetaObject::invokeMethod(mainContext_.get(), [this] { step(); }, Qt::QueuedConnection);
}

void DrawingLoop::run() {
    while (true) {
        {
            std::unique_lock guard(state_->lock);
            state_->changed.wait(guard, [&] { return !state_->loop || state_->due(); });
            if (!state_->loop) break;
        }
        step();
    }
    // The drawing's context belongs to this thread.
    drawing_.reset();
}

void DrawingLoop::step() {
    Overlay overlay;
    bool redraw = false;
    {
        std::lock_guard guard(state_->lock);
        state_->posted = false;
        if (!state_->loop || !state_->shown || state_->failed) return;
        redraw = state_->dirty;
        state_->dirty = state_->picture = false;
        overlay = state_->overlay;
    }
    std::optional<VideoFrame> frame = frames_->take();
    // One drawing for each new picture or change, never two for one.
    if (!frame && !redraw) return;
    const bool taken = frame && drawing_->take(*frame);
    std::optional<std::string> failure = drawing_->draw(overlay);
    if (!failure) {
        if (taken) ++pictures_;
        ++drawings_;
        return;
    }
    if (!onFailure) {
        if (!warnedFailure_) Log::info("Bild: Zeichnen fehlgeschlagen: " + *failure);
        warnedFailure_ = true;
        return;
    }
    std::lock_guard guard(state_->lock);
    state_->failed = true;
    if (state_->loop)
        QMetaObject::invokeMethod(
            mainContext_.get(),
            [this, why = *failure, frame = std::move(frame)]() mutable { onFailure(why, std::move(frame)); },
            Qt::QueuedConnection);
}

}  // namespace quorvel
