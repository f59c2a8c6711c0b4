#pragma once
// Where the video view puts the picture and the sender's cursor, without any
// window: the picture letterboxed to the stream's aspect ratio and the cursor
// at the sender's point size scaled to the picture.
//
// Rectangles here have their origin at the bottom left of the view and y
// growing upwards, in the view's logical pixels: the same convention as the
// OpenGL viewport and as the input mapping of the display session. The
// cursor position and hot spot, as the sender sends them, are measured from
// the top left.

#include <cstdint>
#include <optional>

#include "base/Geometry.h"

namespace quorvel {

// The largest rectangle of `aspect`'s ratio centred inside `bounds`.
Rect aspectFit(Size aspect, Rect bounds);

// The whole physical pixels a rectangle covers: each edge taken to the
// nearest pixel edge, origin at the bottom left as in `Rect`. Both drawings
// draw the picture on exactly these and clear the rest: a picture drawn on
// its unrounded edges leaves the column or row under a half-pixel edge to
// neither, and it keeps an earlier frame.
struct PixelEdges {
    int left = 0, bottom = 0, right = 0, top = 0;  // right and top exclusive
    int width() const { return right - left; }
    int height() const { return top - bottom; }
    bool operator==(const PixelEdges&) const = default;
};
PixelEdges pixelEdges(const Rect& r, double pixelRatio);

// A point in global physical pixels (origin top left of the desktop, as the
// pointer reports it) in the unit square of the picture, clamped to 0…1.
// `display` is the screen the view fills, in physical pixels; `picture` the
// picture's rectangle in the view and `viewHeight` the view's height, both
// in the view's logical pixels with the origin at the bottom left;
// `pixelRatio` the physical pixels per logical one (2 on a screen scaled to
// 200 %). Sides of a picture of a pixel or less count as one pixel.
Point pictureUnitPoint(Point global, Rect display, Rect picture, double viewHeight, double pixelRatio);

// What the cursor layer shows after an update: its frame (absent when the
// arithmetic gave no finite frame, so the previous one stays) and whether it
// is hidden.
struct CursorPlacement {
    std::optional<Rect> frame;
    bool hidden = true;
};

struct VideoGeometry {
    // The cursor never grows beyond this factor of its point size: a sender
    // reporting an absurdly small display width must not flood the picture.
    static constexpr double maxCursorScale = 8;
    // Cursor pictures this large (in the sender's points) are no cursor.
    static constexpr double maxCursorPoints = 512;

    Size streamSize{16, 9};         // pixels, only the ratio matters
    Size cursorPointSize{24, 24};   // the sender's points
    Point cursorHot{0, 0};          // the sender's points, from the image's top left
    double senderPointWidth = 0;    // the sender's display width in points; 0 unknown
    Point cursorPos{0.5, 0.5};      // unit square of the picture, from its top left
    bool cursorVisible = false;     // as the sender reports it
    bool hasCursorImage = false;

    // Sizes below 2 count as 1 so that the ratio stays defined.
    void setStreamSize(std::int64_t width, std::int64_t height);
    // Takes the cursor's size, hot spot and the sender's display width when
    // they are plausible; otherwise keeps the old ones and returns false.
    bool setCursorMetrics(double hotX, double hotY, double width, double height, double displayWidth);
    // Ignores (returns false for) a position that is not finite.
    bool moveCursor(double x, double y, bool visible);

    Rect videoRect(Size bounds) const;
    // The factor from the sender's points to the view's for a picture `r`.
    double cursorScale(const Rect& r) const;
    // Absent when the view or the picture is too small to place anything, in
    // which case the cursor layer is left as it is.
    std::optional<CursorPlacement> cursorPlacement(Size bounds) const;
};

}  // namespace quorvel
