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
    // A step on the loop's own thread handed its drawing to the main
    // thread and waits for `handedBack`.
    bool handedBack = false;
    bool handedDrawn = false;  // with handedBack: the main thread drew
    std::optional<std::string> handedFailure;

    bool due() const { return shown && !failed && (dirty || picture); }
};

DrawingLoop::DrawingLoop(std::unique_ptr<PictureDrawing> drawing, std::shared_ptr<FrameSlot> frames, Where where)
    : where_(where),
      frames_(std::move(frames)),
      state_(std::make_shared<State>()),
      drawing_(std::move(drawing)),
      mainContext_(std::make_unique<QObject>()) {
    state_->loop = this;
    if (where_ != Where::mainThread) thread_ = std::thread([this] { run(); });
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
    if (where_ != Where::mainThread) {
        state_->changed.notify_all();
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
    if (where_ == Where::ownThread) drawing_.reset();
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
    if (frame && drawing_->take(*frame)) undrawn_ = true;

    bool drawn = false;
    std::optional<std::string> failure;
    if (where_ == Where::ownThreadThenMain) {
        if (!handOver(Turn::begin, overlay)) return;
        drawing_->prepare(overlay);
        if (!handOver(Turn::draw, overlay)) return;
        std::lock_guard guard(state_->lock);
        drawn = state_->handedDrawn;
        failure = std::move(state_->handedFailure);
    } else {
        drawing_->begin(overlay);
        drawing_->prepare(overlay);
        failure = drawing_->draw(overlay);
        drawn = !failure;
    }
    if (drawn) {
        // From the decoder's hand-over to the screen: what the picture waited.
        if (frame && undrawn_ && !frame->blank() && frame->decodedAt > 0) {
            const Seconds now = Time::media();
            frames_->waitTimes().record(now, now - frame->decodedAt);
        }
        if (undrawn_) ++pictures_;
        undrawn_ = false;
        ++drawings_;
        return;
    }
    if (!failure) return;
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

bool DrawingLoop::handOver(Turn turn, const Overlay& overlay) {
    std::unique_lock guard(state_->lock);
    state_->handedBack = false;
    QMetaObject::invokeMethod(
        mainContext_.get(), [this, turn, overlay] { runHandedOver(turn, overlay); }, Qt::QueuedConnection);
    state_->changed.wait(guard, [&] { return !state_->loop || state_->handedBack; });
    return state_->loop != nullptr;
}

void DrawingLoop::runHandedOver(Turn turn, Overlay overlay) {
    bool wanted = false;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->loop) return;
        wanted = state_->shown && !state_->failed;
        if (wanted && turn == Turn::draw) {
            // The newest overlay: a cursor that moved while the picture was
            // converted goes to the screen with it, not one drawing later.
            overlay = state_->overlay;
            state_->dirty = false;
        }
    }
    std::optional<std::string> failure;
    if (wanted && turn == Turn::begin) drawing_->begin(overlay);
    if (wanted && turn == Turn::draw) failure = drawing_->draw(overlay);
    {
        std::lock_guard guard(state_->lock);
        state_->handedBack = true;
        state_->handedDrawn = wanted && !failure;
        state_->handedFailure = std::move(failure);
    }
    state_->changed.notify_all();
}

}  // namespace quorvel
