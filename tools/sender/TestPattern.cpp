#include "TestPattern.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <array>
#include <cstdint>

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

}  // namespace

bool TestPattern::paint(AVFrame& f, long index) {
    const bool tenBit = f.format == AV_PIX_FMT_YUV420P10LE;
    const int w = f.width, h = f.height;
    auto put = [&](int plane, int x, int y, int value) {
        std::uint8_t* row = f.data[plane] + static_cast<std::ptrdiff_t>(y) * f.linesize[plane];
        if (tenBit) reinterpret_cast<std::uint16_t*>(row)[x] = static_cast<std::uint16_t>(value << 2);
        else row[x] = static_cast<std::uint8_t>(value);
    };
    const int shift = static_cast<int>((index * 4) % w);
    const int box = std::max(16, h / 5);
    const int travel = std::max(1, w - box);
    const int bx = static_cast<int>((index * 8) % (2 * travel));
    const int boxX = bx < travel ? bx : 2 * travel - bx;  // back and forth
    const int boxY = (h - box) / 2;
    const int tickH = std::max(4, h / 20);
    const int ticks = static_cast<int>(index % 60);

    auto barAt = [&](int x) { return bars[static_cast<std::size_t>(((x + shift) % w) * 7 / w)]; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int luma = barAt(x).y;
            if (x >= boxX && x < boxX + box && y >= boxY && y < boxY + box) luma = 235;
            if (y >= h - tickH) luma = x < w * ticks / 60 ? 235 : 16;
            put(0, x, y, luma);
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            Yuv c = barAt(2 * x);
            const bool inBox = 2 * x >= boxX && 2 * x < boxX + box && 2 * y >= boxY && 2 * y < boxY + box;
            if (inBox || 2 * y >= h - tickH) c = {0, 128, 128};
            put(1, x, y, c.u);
            put(2, x, y, c.v);
        }
    }
    return true;
}

}  // namespace quorvel
