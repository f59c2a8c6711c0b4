#pragma once
// Points, sizes and rectangles in pixels or points: the one vocabulary of
// positions that the input adapters, the input mapping and the video view
// share. Which way y grows is the user's to say.

namespace quorvel {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

}  // namespace quorvel
