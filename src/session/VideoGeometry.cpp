#include "session/VideoGeometry.h"

#include <cmath>

namespace quorvel {

Rect aspectFit(Size aspect, Rect bounds) {
    if (!(aspect.width > 0 && aspect.height > 0))
        return {bounds.x + bounds.width / 2, bounds.y + bounds.height / 2, 0, 0};
    // Whichever side limits the fit is taken over exactly, so that a picture
    // filling the view's width is not a rounding error narrower than it.
    double width, height;
    if (bounds.width * aspect.height <= bounds.height * aspect.width) {
        width = bounds.width;
        height = bounds.width * aspect.height / aspect.width;
    } else {
        height = bounds.height;
        width = bounds.height * aspect.width / aspect.height;
    }
    return {bounds.x + (bounds.width - width) / 2, bounds.y + (bounds.height - height) / 2, width, height};
}

PixelEdges pixelEdges(const Rect& r, double pixelRatio) {
    // Halves go up on both sides, so that a picture moved by whole pixels
    // keeps its size.
    auto edge = [&](double v) { return int(std::floor(v * pixelRatio + 0.5)); };
    return {edge(r.minX()), edge(r.minY()), edge(r.maxX()), edge(r.maxY())};
}

namespace {
// Values not above 0 (and NaN) become 0, values above 1 become 1.
double unit(double value) {
    if (!(value > 0)) return 0;
    return value > 1 ? 1 : value;
}
}  // namespace

Point pictureUnitPoint(Point global, Rect display, Rect picture, double viewHeight, double pixelRatio) {
    const double r = std::isfinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
    // The picture in the pointer's space: physical pixels, top down.
    const double left = display.minX() + picture.minX() * r;
    const double top = display.minY() + (viewHeight - picture.maxY()) * r;
    const double width = picture.width * r, height = picture.height * r;
    const double wd = width <= 1 ? 1 : width;
    const double hd = height <= 1 ? 1 : height;
    return {unit((global.x - left) / wd), unit((global.y - top) / hd)};
}

void VideoGeometry::setStreamSize(std::int64_t width, std::int64_t height) {
    streamSize = {width < 2 ? 1.0 : double(width), height < 2 ? 1.0 : double(height)};
}

bool VideoGeometry::setCursorMetrics(double hotX, double hotY, double width, double height,
                                     double displayWidth) {
    bool plausible = std::isfinite(width) && std::isfinite(height) && std::isfinite(hotX) &&
                     std::isfinite(hotY) && width > 0 && width < maxCursorPoints && height > 0 &&
                     height < maxCursorPoints;
    if (!plausible) return false;
    cursorPointSize = {width, height};
    cursorHot = {hotX, hotY};
    senderPointWidth = std::isfinite(displayWidth) ? displayWidth : 0;
    return true;
}

bool VideoGeometry::moveCursor(double x, double y, bool visible) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    cursorPos = {x, y};
    cursorVisible = visible;
    return true;
}

Rect VideoGeometry::videoRect(Size bounds) const {
    return aspectFit(streamSize, {0, 0, bounds.width, bounds.height});
}

double VideoGeometry::cursorScale(const Rect& r) const {
    double s = senderPointWidth > 0 ? r.width / senderPointWidth : 1;
    if (!std::isfinite(s) || !(s > 0) || s > maxCursorScale) s = 1;
    return s;
}

std::optional<CursorPlacement> VideoGeometry::cursorPlacement(Size bounds) const {
    Rect r = videoRect(bounds);
    bool usable = bounds.width > 1 && bounds.height > 1 && std::isfinite(r.width) &&
                  std::isfinite(r.height) && r.width > 1 && r.height > 1;
    if (!usable) return std::nullopt;

    double s = cursorScale(r);
    Size size{cursorPointSize.width * s, cursorPointSize.height * s};
    // The position and hot spot count from the top left, the frame's origin
    // is its bottom left.
    double x = r.minX() + cursorPos.x * r.width - cursorHot.x * s;
    double y = r.maxY() - cursorPos.y * r.height - (size.height - cursorHot.y * s);

    CursorPlacement placement;
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(size.width) && std::isfinite(size.height))
        placement.frame = Rect{x, y, size.width, size.height};
    placement.hidden = !(cursorVisible && hasCursorImage);
    return placement;
}

}  // namespace quorvel
