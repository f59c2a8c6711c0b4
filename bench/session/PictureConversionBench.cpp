// What it would cost the software drawing to honour the chroma siting of an
// 8-bit 4:2:0 picture shown pixel for pixel, its most common case: the
// conversion as the drawing sets libswscale up today (SWS_BILINEAR with the
// chroma positions given, which at 1:1 takes libswscale's unscaled
// converter: it repeats each chroma sample over two columns and two rows)
// against the two set-ups that leave that converter and place the chroma
// where it belongs across the row:
// - sited_pairs: SWS_ACCURATE_RND, the general path; each pair of pixels
//   shares the chroma interpolated at its centre;
// - sited_exact: SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, chroma interpolated
//   for every pixel (what FFmpeg's exact conversion does).
// One 1080p picture into a BGRA image of the screen's width, as into the
// window's backing store. "ratio" is today's time over the other's: 0.5
// means twice today's CPU for the conversion (the whole receiver's CPU per
// picture, decoding included, is in bench/app/receiver-bench.sh).

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <vector>

#include "support/Ratio.h"

namespace {

constexpr int width = 1920, height = 1080;

using Scaler = std::unique_ptr<SwsContext, void (*)(SwsContext*)>;

// As the software drawing sets its scaler up, with `extra` flags.
Scaler scaler(int extra) {
    Scaler s(sws_alloc_context(), sws_freeContext);
    av_opt_set_int(s.get(), "srcw", width, 0);
    av_opt_set_int(s.get(), "srch", height, 0);
    av_opt_set_int(s.get(), "src_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(s.get(), "dstw", width, 0);
    av_opt_set_int(s.get(), "dsth", height, 0);
    av_opt_set_int(s.get(), "dst_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(s.get(), "sws_flags", SWS_BILINEAR | extra, 0);
    av_opt_set_int(s.get(), "src_h_chr_pos", 0, 0);
    av_opt_set_int(s.get(), "src_v_chr_pos", 128, 0);
    if (sws_init_context(s.get(), nullptr, nullptr) < 0) return Scaler(nullptr, sws_freeContext);
    const int* table = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(s.get(), table, 0, table, 1, 0, 1 << 16, 1 << 16);
    return s;
}

// A picture with detail in every plane, so that no path finds flat rows.
struct Picture {
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t(width) * height);
    std::vector<std::uint8_t> cb = std::vector<std::uint8_t>(std::size_t(width / 2) * (height / 2));
    std::vector<std::uint8_t> cr = cb;
    Picture() {
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; ++x) y[std::size_t(row) * width + x] = std::uint8_t(16 + (x * 7 + row * 3) % 220);
        for (int row = 0; row < height / 2; ++row)
            for (int x = 0; x < width / 2; ++x) {
                cb[std::size_t(row) * (width / 2) + x] = std::uint8_t(16 + (x * 5 + row) % 225);
                cr[std::size_t(row) * (width / 2) + x] = std::uint8_t(16 + (x + row * 5) % 225);
            }
    }
};

void convert(benchmark::State& state, int extra) {
    static const Picture picture;
    Scaler s = scaler(extra);
    if (!s) {
        state.SkipWithError("libswscale refuses the set-up");
        return;
    }
    std::vector<std::uint8_t> image(std::size_t(width) * height * 4);
    const std::uint8_t* source[4] = {picture.y.data(), picture.cb.data(), picture.cr.data()};
    const int sourceStride[4] = {width, width / 2, width / 2};
    std::uint8_t* target[4] = {image.data()};
    const int targetStride[4] = {width * 4};
    for (auto _ : state) {
        sws_scale(s.get(), source, sourceStride, 0, height, target, targetStride);
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("convert/1080p/today", convert, 0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("convert/1080p/sited_pairs", convert, SWS_ACCURATE_RND)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("convert/1080p/sited_exact", convert, SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT)
        ->Unit(benchmark::kMillisecond);
    return quorvel::bench::runWithRatios(
        argc, argv,
        {{"sited pairs vs today", "convert/1080p/sited_pairs", "convert/1080p/today"},
         {"sited exact vs today", "convert/1080p/sited_exact", "convert/1080p/today"}});
}
