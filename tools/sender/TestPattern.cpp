/*
 * Paints one picture of a moving test pattern, worked out from the frame index alone, so the same
 * index and size give the same picture. paint() derives the positions in luma pixels, then runs
 * one fill routine over the Y, U and V planes, which builds a row and copies it down each band. No
 * state is kept between calls.
 */
#include "TestPattern.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel {

namespace {

struct Yuv {
    int y, u, v;
};

// The classic bars in limited-range BT.709.
constexpr std::array<Yuv, 7> bars = {{
    {180, 128, 128},  // grey
    {168, 44, 136},   // yellow
    {145, 147, 44},   // cyan
    {133, 63, 52},    // green
    {63, 193, 204},   // magenta
    {51, 109, 212},   // red
    {28, 212, 120},   // blue
}};
constexpr Yuv white = {235, 128, 128};
constexpr Yuv black = {16, 128, 128};

// One plane written row by row: a row is built once and copied, since all
// rows of a band look the same.
class Plane {
public:
    // The width counts samples of this plane, so the chroma planes get half the picture's width.
    Plane(AVFrame& f, int plane, int width, bool tenBit)
        : f_(f), plane_(plane), tenBit_(tenBit), row_(static_cast<std::size_t>(width)) {}
    std::vector<int>& row() { return row_; }
    void put(int y) {
        // linesize counts bytes and may include padding, so the row's start is found before the
        // cast to 16-bit samples.
        std::uint8_t* out = f_.data[plane_] + static_cast<std::ptrdiff_t>(y) * f_.linesize[plane_];
        if (tenBit_) {
            auto* wide = reinterpret_cast<std::uint16_t*>(out);
            // The colours are 8-bit values; two bits up gives their 10-bit level, so white 235
            // becomes 940.
            for (std::size_t x = 0; x < row_.size(); ++x) wide[x] = static_cast<std::uint16_t>(row_[x] << 2);
        } else {
            for (std::size_t x = 0; x < row_.size(); ++x) out[x] = static_cast<std::uint8_t>(row_[x]);
        }
    }

private:
    AVFrame& f_;
    const int plane_;
    const bool tenBit_;
    std::vector<int> row_;
};

}  // namespace

bool TestPattern::paint(AVFrame& f, long index) {
    const bool tenBit = f.format == AV_PIX_FMT_YUV420P10LE;
    const int w = f.width, h = f.height;
    const int shift = static_cast<int>((index * 4) % w);
    // Box size and position are kept even so that its edges fall on whole chroma samples.
    const int box = std::max(16, h / 5) & ~1;
    const int travel = std::max(1, w - box);
    // A triangle wave: at 1280x720 the box is 144 and travel 1136, so index 200 gives 1600, which
    // folds back to 672.
    const int bx = static_cast<int>((index * 8) % (2 * travel));
    const int boxX = (bx < travel ? bx : 2 * travel - bx) & ~1;  // back and forth
    const int boxY = ((h - box) / 2) & ~1;
    const int tickH = std::max(4, h / 20) & ~1;
    const int tickW = static_cast<int>(w * (index % 60) / 60);

    // Every plane has three kinds of row: bars, bars with the box, the ticking bar.
    auto fill = [&](Plane& plane, int sub, auto component) {
        // sub is 1 for luma and 2 for chroma; x * sub turns a sample's column back into luma
        // pixels.
        const int pw = w / sub, ph = h / sub;
        auto& row = plane.row();
        auto barsRow = [&] {
            for (int x = 0; x < pw; ++x)
                row[static_cast<std::size_t>(x)] = component(bars[static_cast<std::size_t>(((x * sub + shift) % w) * 7 / w)]);
        };
        barsRow();
        for (int y = 0; y < ph && y * sub < boxY; ++y) plane.put(y);
        for (int x = boxX / sub; x < (boxX + box) / sub && x < pw; ++x) row[static_cast<std::size_t>(x)] = component(white);
        for (int y = boxY / sub; y < (boxY + box) / sub && y < ph; ++y) plane.put(y);
        // The box was painted over the shared row, so the bars must be rebuilt before the rows
        // below it.
        barsRow();
        for (int y = (boxY + box) / sub; y < (h - tickH) / sub; ++y) plane.put(y);
        for (int x = 0; x < pw; ++x) row[static_cast<std::size_t>(x)] = component(x * sub < tickW ? white : black);
        for (int y = (h - tickH) / sub; y < ph; ++y) plane.put(y);
    };
    Plane luma(f, 0, w, tenBit), cb(f, 1, w / 2, tenBit), cr(f, 2, w / 2, tenBit);
    fill(luma, 1, [](const Yuv& c) { return c.y; });
    fill(cb, 2, [](const Yuv& c) { return c.u; });
    fill(cr, 2, [](const Yuv& c) { return c.v; });
    return true;
}

}  // namespace quorvel
