#pragma once
// When the video view draws: once for each picture that arrives in its
// slot and once for each change of what goes above it, always with the
// newest picture and the newest overlay, never twice for one picture and
// never with a picture a newer one has replaced.
//
// An OpenGL drawing runs on a thread of its own: there the swap may wait for
// the display's refresh (swap interval 1) without holding up the main
// thread, and a picture goes from the decoder to the screen without waiting
// for the main thread's turn. A drawing that must stay on the main thread
// (OpenGL where the platform cannot draw from another thread) is run from
// the main thread's event loop instead. The software drawing, which paints
// into Qt's backing store, is split: the main thread opens the window's
// image, the conversion fills it on the loop's own thread while the main
// thread goes on with its events, and the main thread's next turn blends in
// the overlay and puts it on the screen. The loop's thread waits for each
// of the main thread's turns, so that the two never use the drawing at the
// same time.
//
// Every call happens on the main thread; the slot wakes the loop from the
// decoder's thread.

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "session/FrameSlot.h"
#include "session/PictureDrawing.h"

namespace quorvel {

class DrawingLoop {
public:
    enum class Where {
        ownThread,          // prepared and drawn on the loop's own thread
        mainThread,         // prepared and drawn from the main thread's event loop
        ownThreadThenMain,  // begun and drawn from the main thread's event loop, prepared on the loop's own thread
    };

    // Takes over the slot's onFrame. Draws nothing until it is shown.
    DrawingLoop(std::unique_ptr<PictureDrawing> drawing, std::shared_ptr<FrameSlot> frames, Where where);
    // Waits for a drawing under way; the drawing is destroyed on the thread
    // that drew with it (the main thread unless it drew on its own), before
    // this returns.
    ~DrawingLoop();
    DrawingLoop(const DrawingLoop&) = delete;
    DrawingLoop& operator=(const DrawingLoop&) = delete;

    Where where() const { return where_; }

    // Draws from now on whenever there is something new, with `overlay`
    // for every later drawing until the next call; draws once at once.
    void show(Overlay overlay);
    // Draws nothing more until the next show (the window is not exposed).
    void pause();

    // Pictures taken from the slot and drawn, blank ones included; drawings
    // put on the screen, for whatever reason.
    std::uint64_t pictures() const { return pictures_; }
    std::uint64_t drawings() const { return drawings_; }

    // When set and a drawing fails, no more drawings happen, and it is
    // called once on the main thread with why and the picture the failed
    // drawing took. When unset, the first failure is logged and the loop
    // goes on.
    std::function<void(const std::string& why, std::optional<VideoFrame> picture)> onFailure;

private:
    struct State;

    void wake();
    void run();
    // One drawing, if anything is new.
    void step();
    enum class Turn { begin, draw };
    // Runs `turn` on the main thread and waits for it; false when the loop
    // stopped meanwhile.
    bool handOver(Turn turn, const Overlay& overlay);
    // On the main thread, for a step on the loop's own thread that waits.
    void runHandedOver(Turn turn, Overlay overlay);

    const Where where_;
    const std::shared_ptr<FrameSlot> frames_;
    const std::shared_ptr<State> state_;
    // On the drawing's own thread after construction; reset there.
    std::unique_ptr<PictureDrawing> drawing_;
    // Receives what is posted to the main thread.
    std::unique_ptr<QObject> mainContext_;
    std::atomic<std::uint64_t> pictures_ = 0, drawings_ = 0;
    bool warnedFailure_ = false;  // on the drawing's thread
    // A picture was taken and prepared but not drawn yet (the window was
    // hidden meanwhile): it counts once a drawing shows it. On the thread
    // that takes.
    bool undrawn_ = false;
    std::thread thread_;
};

}  // namespace quorvel
