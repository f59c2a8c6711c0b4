// Where the view puts the picture and the cursor, and how its shader turns
// samples into colours, checked without a window.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/ColorConversion.h"
#include "session/DrawingChoice.h"
#include "session/VideoGeometry.h"

using namespace quorvel;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

void expectRect(const Rect& actual, const Rect& expected, const std::string& label) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << label;
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << label;
    EXPECT_NEAR(actual.width, expected.width, 1e-9) << label;
    EXPECT_NEAR(actual.height, expected.height, 1e-9) << label;
}

}  // namespace

// The tighter direction decides the scale and the leftover space is split evenly. For 1920 × 1080
// in 2560 × 1600 the width binds: 2560 × 1080 / 1920 = 1440 high, which leaves (1600 - 1440) / 2 =
// 80 below. The portrait stream is bound by the height: 1080 × 1080 / 1920 = 607.5 wide, with
// (1920 - 607.5) / 2 = 656.25 to its left.
TEST(VideoViewMathTest, pictureIsTheLargestCentredRectangleOfTheStreamsRatio) {
    struct Case {
        const char* label;
        Size bounds;
        std::int64_t streamWidth, streamHeight;  // 0: never set, the 16:9 default
        Rect expected;                           // origin bottom left
    };
    const Case cases[] = {
        {"wider view: bars above and below", {2560, 1600}, 1920, 1080, {0, 80, 2560, 1440}},
        {"narrower picture: bars left and right", {1920, 1080}, 1280, 960, {240, 0, 1440, 1080}},
        {"same ratio fills the view", {1920, 1080}, 3840, 2160, {0, 0, 1920, 1080}},
        {"portrait stream", {1920, 1080}, 1080, 1920, {656.25, 0, 607.5, 1080}},
        {"default ratio before any configuration", {1600, 1600}, 0, 0, {0, 350, 1600, 900}},
        {"sizes below 2 count as 1", {1920, 1080}, 1, -7, {420, 0, 1080, 1080}},
        {"a zero view gives a zero picture", {0, 0}, 1920, 1080, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        VideoGeometry g;
        // A 0 in the table has to skip the call: sizes below 2 count as 1, so passing 0 × 0 would
        // give a square picture, not the default ratio.
        if (c.streamWidth != 0) g.setStreamSize(c.streamWidth, c.streamHeight);
        expectRect(g.videoRect(c.bounds), c.expected, c.label);
    }
}

// Positions are fractions counted from the picture's top left, frames count from the bottom left,
// so the vertical axis turns over. Left edge: picture x + pos x × picture width - hot x × scale.
// Lower edge: picture y + (1 - pos y) × picture height + (hot y - cursor height) × scale. At
// bottom right that is 2560 - 4 = 2556 and 80 + 0 + 4 - 24 = 60.
TEST(VideoViewMathTest, cursorFrameFollowsPositionHotSpotAndScale) {
    struct Case {
        const char* label;
        Size bounds;
        Size stream;
        // The scale is the picture's width divided by this: 2880 / 1440 = 2, 1440 / 2880 = 0.5. 0
        // and negative widths give scale 1, and 2880 / 100 = 28.8 falls back to 1 as well, not to
        // the limit of 8.
        double senderPointWidth;
        Point pos, hot;
        Size points;
        Rect expected;  // origin bottom left
    };
    // 2560 × 1600 view, 1920 × 1080 stream: picture 2560 × 1440 at y 80.
    const Case cases[] = {
        // Top left of the picture is (0, 1520): the cursor's top left is 4 left, 4 above.
        {"top left with hot spot, scale 1", {2560, 1600}, {1920, 1080}, 0, {0, 0}, {4, 4}, {24, 24},
         {-4, 1520 + 4 - 24, 24, 24}},
        {"bottom right", {2560, 1600}, {1920, 1080}, 0, {1, 1}, {4, 4}, {24, 24}, {2556, 80 - 20, 24, 24}},
        {"centre, no hot spot", {2560, 1600}, {1920, 1080}, 0, {0.5, 0.5}, {0, 0}, {32, 16},
         {1280, 800 - 16, 32, 16}},
        // 2880 points of picture for 1440 of the sender's: twice the point size.
        {"scale 2", {2880, 1800}, {2880, 1800}, 1440, {0.5, 0.5}, {4, 6}, {24, 24},
         {1440 - 8, 900 - (48 - 12), 48, 48}},
        {"scale 28.8 is clamped to 1", {2880, 1800}, {2880, 1800}, 100, {0.5, 0.5}, {4, 6}, {24, 24},
         {1440 - 4, 900 - (24 - 6), 24, 24}},
        {"scale exactly 8 is kept", {2880, 1800}, {2880, 1800}, 360, {0, 0}, {0, 0}, {10, 10},
         {0, 1800 - 80, 80, 80}},
        {"scale below 1 shrinks", {1440, 900}, {1440, 900}, 2880, {0, 0}, {0, 0}, {24, 24},
         {0, 900 - 12, 12, 12}},
        {"negative display width counts as unknown", {2880, 1800}, {2880, 1800}, -1440, {0, 0}, {0, 0},
         {24, 24}, {0, 1800 - 24, 24, 24}},
    };
    for (const auto& c : cases) {
        VideoGeometry g;
        g.setStreamSize(std::int64_t(c.stream.width), std::int64_t(c.stream.height));
        ASSERT_TRUE(g.setCursorMetrics(c.hot.x, c.hot.y, c.points.width, c.points.height, c.senderPointWidth))
            << c.label;
        ASSERT_TRUE(g.moveCursor(c.pos.x, c.pos.y, true));
        // Without an image the placement would come back hidden and the last check in this loop
        // would fail.
        g.hasCursorImage = true;
        auto placement = g.cursorPlacement(c.bounds);
        ASSERT_TRUE(placement && placement->frame) << c.label;
        expectRect(*placement->frame, c.expected, c.label);
        EXPECT_FALSE(placement->hidden) << c.label;
    }
}

TEST(VideoViewMathTest, cursorIsLeftAloneWhereNothingCanBePlaced) {
    struct Case {
        const char* label;
        Size bounds;
        std::int64_t streamWidth, streamHeight;
    };
    const Case cases[] = {
        {"empty view", {0, 0}, 1920, 1080},
        {"one point wide", {1, 800}, 1920, 1080},
        {"one point high", {800, 1}, 1920, 1080},
        {"picture squeezed to a line", {100, 100}, 100000, 50},
    };
    for (const auto& c : cases) {
        VideoGeometry g;
        g.setStreamSize(c.streamWidth, c.streamHeight);
        // Image and position are both good, so the empty result must come from the sizes. The
        // unset metrics are not the cause: cursorShowsOnlyWhenVisibleWithAnImage sets none either
        // and does get a placement.
        g.hasCursorImage = true;
        g.moveCursor(0.5, 0.5, true);
        EXPECT_FALSE(g.cursorPlacement(c.bounds)) << c.label;
    }
}

// A call is taken or refused as a whole. A size has to be above 0 and below 512 (511.5 passes, a
// height of 512 does not), and the hot spot has to be finite.
TEST(VideoViewMathTest, implausibleCursorMetricsKeepThePreviousOnes) {
    struct Case {
        const char* label;
        double hotX, hotY, width, height, displayWidth;
        bool taken;
    };
    const Case cases[] = {
        {"sensible", 3, 5, 32, 32, 1440, true},
        {"just under the limit", 0, 0, 511.5, 511.5, 1440, true},
        {"600 wide", 3, 5, 600, 32, 1440, false},
        {"512 high", 3, 5, 32, 512, 1440, false},
        {"zero wide", 3, 5, 0, 32, 1440, false},
        {"negative high", 3, 5, 32, -1, 1440, false},
        {"hot spot not a number", notANumber, 5, 32, 32, 1440, false},
        {"hot spot infinite", 3, infinite, 32, 32, 1440, false},
        {"width not a number", 3, 5, notANumber, 32, 1440, false},
    };
    for (const auto& c : cases) {
        VideoGeometry g;
        // These values differ from those in each table row, so a refused call that had stored only
        // some of its arguments would show up below.
        g.setCursorMetrics(1, 2, 20, 22, 1000);
        EXPECT_EQ(g.setCursorMetrics(c.hotX, c.hotY, c.width, c.height, c.displayWidth), c.taken) << c.label;
        if (c.taken) {
            EXPECT_EQ(g.cursorPointSize, (Size{c.width, c.height})) << c.label;
            EXPECT_EQ(g.cursorHot, (Point{c.hotX, c.hotY})) << c.label;
            EXPECT_EQ(g.senderPointWidth, c.displayWidth) << c.label;
        } else {
            EXPECT_EQ(g.cursorPointSize, (Size{20, 22})) << c.label;
            EXPECT_EQ(g.cursorHot, (Point{1, 2})) << c.label;
            EXPECT_EQ(g.senderPointWidth, 1000) << c.label;
        }
    }

    // A display width that is no number means "unknown", not "keep the old one".
    VideoGeometry g;
    g.setCursorMetrics(1, 2, 20, 22, 1000);
    // Sizes and hot spot are good, so the call succeeds; the width turns into 0, for which the
    // cursor is drawn at scale 1.
    EXPECT_TRUE(g.setCursorMetrics(1, 2, 20, 22, notANumber));
    EXPECT_EQ(g.senderPointWidth, 0);
}

// The cursor is hidden unless both flags are set. A placement is still returned in the hidden
// rows, unlike for views in which nothing can be placed.
TEST(VideoViewMathTest, cursorShowsOnlyWhenVisibleWithAnImage) {
    struct Case {
        bool visible, hasImage, hidden;
    };
    const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
    for (const auto& c : cases) {
        VideoGeometry g;
        g.hasCursorImage = c.hasImage;
        g.moveCursor(0.2, 0.3, c.visible);
        auto placement = g.cursorPlacement({1920, 1080});
        ASSERT_TRUE(placement);
        EXPECT_EQ(placement->hidden, c.hidden) << "visible " << c.visible << " image " << c.hasImage;
    }

    // Positions that are no numbers are dropped, keeping the last good one.
    VideoGeometry g;
    // Starts out visible while the refused calls pass false, so a call that dropped the position
    // but still took the flag would be caught.
    g.moveCursor(0.2, 0.3, true);
    EXPECT_FALSE(g.moveCursor(notANumber, 0.5, false));
    EXPECT_FALSE(g.moveCursor(0.5, -infinite, false));
    EXPECT_EQ(g.cursorPos, (Point{0.2, 0.3}));
    EXPECT_TRUE(g.cursorVisible);
    // Positions beyond the picture are the sender's business; they are kept.
    EXPECT_TRUE(g.moveCursor(-0.5, 1.5, true));
    EXPECT_EQ(g.cursorPos, (Point{-0.5, 1.5}));
}

// Each case encodes an R'G'B' colour with the textbook equations of its
// matrix and range into code values, stores the codes the way the pixel
// format does, normalises them as a texture sampler would, and expects the
// conversion to give the colour back.
TEST(VideoViewMathTest, colourConversionUndoesEachFormatsEncoding) {
    using F = VideoFrame::PixelFormat;
    using M = VideoFrame::Matrix;
    struct Weights {
        M matrix;
        double kr, kb;
    };
    const Weights matrices[] = {{M::bt601, 0.299, 0.114}, {M::bt709, 0.2126, 0.0722}, {M::bt2020, 0.2627, 0.0593}};
    const F formats[] = {F::yuv420p, F::yuv420p10, F::nv12, F::p010};
    const double colours[][3] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.25, 0.5, 0.75}, {0.9, 0.1, 0.6}};

    for (F format : formats) {
        // Ten-bit codes are the 8-bit anchors times 4: black goes from 16 to 64, neutral chroma
        // from 128 to 512. The top code is 1023 and not 255 × 4 = 1020, so full range needs
        // maxCode beside depthScale.
        const bool tenBit = format == F::yuv420p10 || format == F::p010;
        const double depthScale = tenBit ? 4 : 1;
        const double maxCode = tenBit ? 1023 : 255;
        // A sampler divides by the largest value of the stored type, not of the code. Planar
        // 10-bit keeps its bits low in a 16-bit word, so code 940 arrives as 940 / 65535, about
        // 0.0143; P010 keeps them high, so it arrives as 940 × 64 / 65535, about 0.918.
        auto sample = [&](double code) {
            switch (format) {
                case F::yuv420p:
                case F::nv12: return code / 255;
                case F::yuv420p10: return code / 65535;
                case F::p010: return code * 64 / 65535;
            }
            return 0.0;
        };
        for (const auto& w : matrices) {
            for (bool full : {false, true}) {
                const auto conversion = ColorConversion::of(format, w.matrix, full);
                for (const auto& rgb : colours) {
                    const double y = w.kr * rgb[0] + (1 - w.kr - w.kb) * rgb[1] + w.kb * rgb[2];
                    // The divisors bring both colour differences to -0.5..0.5: pure blue has y =
                    // kb, so pb = (1 - kb) / (2 × (1 - kb)) = 0.5.
                    const double pb = (rgb[2] - y) / (2 * (1 - w.kb));
                    const double pr = (rgb[0] - y) / (2 * (1 - w.kr));
                    double yc, cbc, crc;
                    // In full range pure blue gives 128 + 0.5 × 255 = 255.5 in 8 bits, past the
                    // last storable code. It still converts back here because the codes are
                    // neither rounded nor clipped.
                    if (full) {
                        yc = y * maxCode;
                        cbc = 128 * depthScale + pb * maxCode;
                        crc = 128 * depthScale + pr * maxCode;
                    } else {
                        // In 8 bits white becomes 16 + 219 = 235 and pure blue has cb = 128 + 112
                        // = 240; in 10 bits these are 940 and 960.
                        yc = (16 + 219 * y) * depthScale;
                        cbc = (128 + 224 * pb) * depthScale;
                        crc = (128 + 224 * pr) * depthScale;
                    }
                    // With fractional codes the tolerance of 1e-4 covers only arithmetic; one
                    // whole 8-bit step would be about 0.004.
                    const auto out = conversion.apply(sample(yc), sample(cbc), sample(crc));
                    for (int i = 0; i < 3; ++i)
                        EXPECT_NEAR(out[std::size_t(i)], rgb[i], 1e-4)
                            << "format " << int(format) << " matrix " << int(w.matrix) << " full " << full
                            << " colour " << rgb[0] << "," << rgb[1] << "," << rgb[2] << " channel " << i;
                }
            }
        }
    }
}

// "software" wins even over a hardware renderer. "opengl", in both spellings tried, overrules the
// check for software renderers but cannot help without a context, and the unknown word in the last
// row acts like an empty setting. The renderer is recognised by part of its name, such as softpipe
// at the end of a longer string.
TEST(VideoViewMathTest, softwareDrawsWhereOpenGLIsMissingOrItselfSoftwareUnlessSetOtherwise) {
    using Way = DrawingChoice::Way;
    const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
    struct Case {
        std::optional<std::string> renderer;
        const char* setting;
        Way way;
        const char* line;
    };
    const Case cases[] = {
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "", Way::openGL, "Bild: OpenGL (Mesa Intel(R) UHD Graphics 620 (KBL GT2))"},
        {llvmpipe, "", Way::software, "Bild: Software (OpenGL nur in Software: llvmpipe (LLVM 15.0.6, 256 bits))"},
        {"Gallium 0.4 on softpipe", "", Way::software, "Bild: Software (OpenGL nur in Software: Gallium 0.4 on softpipe)"},
        {"Software Rasterizer", "", Way::software, "Bild: Software (OpenGL nur in Software: Software Rasterizer)"},
        {std::nullopt, "", Way::software, "Bild: Software (kein OpenGL-Kontext)"},
        {llvmpipe, "opengl", Way::openGL, "Bild: OpenGL (llvmpipe (LLVM 15.0.6, 256 bits))"},
        {llvmpipe, "OpenGL", Way::openGL, "Bild: OpenGL (llvmpipe (LLVM 15.0.6, 256 bits))"},
        {std::nullopt, "opengl", Way::software, "Bild: Software (kein OpenGL-Kontext)"},
        {"AMD Radeon RX 580", "software", Way::software, "Bild: Software (QUORVEL_DRAWING=software)"},
        {llvmpipe, "anything else", Way::software, "Bild: Software (OpenGL nur in Software: llvmpipe (LLVM 15.0.6, 256 bits))"},
    };
    for (const auto& c : cases) {
        const DrawingChoice choice = DrawingChoice::choose(c.renderer, c.setting);
        EXPECT_EQ(choice.way, c.way) << c.line;
        EXPECT_EQ(choice.logLine(), c.line);
    }
}
