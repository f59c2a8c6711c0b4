#pragma once
// How the video view puts one drawing into its window: the newest picture
// letterboxed on black, the sender's cursor and the status text above it.
// Two ways do it: OpenGL straight into the window's back buffer, and, where
// the graphics card is missing or is itself software, libswscale straight
// into the window's shared-memory image. The view decides which, once per
// window, and keeps all state that outlives a drawing.
//
// One thread at a time (see DrawingLoop); the window lives longer than its
// drawing. A drawing comes in three steps, begin, prepare and draw, so that
// its heavy part (the software drawing's conversion) can run off the thread
// that must open and close the window's image.

#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/VideoFrame.h"
#include "session/VideoGeometry.h"

namespace quorvel {

// One image above the picture and where it goes, in the view's logical
// pixels, origin at the top left (as the window's own coordinates).
struct OverlayLayer {
    QRectF rect;
    QImage image;  // premultiplied or opaque, at the window's pixel ratio where it is drawn pixel for pixel
};

// What goes above the picture: its layers, each drawn over those before it
// (the cursor, then the status text). A hidden element has no layer.
struct Overlay {
    // The window's size when the overlay was made, and its pixels per
    // logical pixel: a drawing on another thread must not ask the window.
    QSize size;
    double pixelRatio = 1;
    std::vector<OverlayLayer> layers;
    // Counts the times the window wanted all of its pixels again (exposed,
    // resized, asked to update): a drawing that sees a new count draws the
    // whole window, otherwise it may draw only what changed.
    std::uint64_t exposure = 0;
};

class PictureDrawing {
public:
    virtual ~PictureDrawing() = default;

    // Takes the newest picture for this and every later drawing, or, for a
    // blank frame, none. False when the picture cannot be shown (unusable
    // planes); the previous one then stays.
    virtual bool take(const VideoFrame& frame) = 0;
    // The parts of the next drawing before draw: begin on the thread that
    // draws, then prepare, which touches no window object and may run on
    // the thread that takes. Both with the overlay of the drawing's start;
    // draw may be given a newer one.
    virtual void begin(const Overlay&) {}
    virtual void prepare(const Overlay&) {}
    // Draws the picture and `overlay` into the whole window and puts it on
    // the screen. The text of why it failed when it cannot draw at all.
    virtual std::optional<std::string> draw(const Overlay& overlay) = 0;
};

}  // namespace quorvel
