// The floor under the receiver's glass-to-glass latency: the same frames the
// development sender streams (its test pattern, its encoder settings), encoded
// and decoded in one process with nothing in between. Per frame: from the
// capture timestamp (taken where the sender takes it: the painted picture
// handed to the encoder) to the decoded picture in the receiver's decoder layer.
//
//   codec_floor h264|hevc WIDTHxHEIGHT FPS FRAMES
// prints "floor median_ms=… p99_ms=… decode_median_ms=… first_keyframe_ms=…
// frames=…", the decode alone being the part the receiver stands for.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestPattern.h"
#include "VideoEncoder.h"
#include "platform/dispatch/Time.h"
#include "session/FfmpegDisplayLayer.h"

using namespace quorvel;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: codec_floor h264|hevc WxH FPS FRAMES\n");
        return 64;
    }
    VideoSettings settings;
    settings.codec = std::string(argv[1]) == "hevc" ? VideoCodec::hevc : VideoCodec::h264;
    if (std::sscanf(argv[2], "%dx%d", &settings.width, &settings.height) != 2) return 64;
    settings.fps = std::atoi(argv[3]);
    const int frames = std::atoi(argv[4]);

    auto opened = VideoEncoder::open(settings);
    if (auto* why = std::get_if<std::string>(&opened)) {
        std::fprintf(stderr, "encoder: %s\n", why->c_str());
        return 1;
    }
    auto& encoder = *std::get<std::unique_ptr<VideoEncoder>>(opened);
    FfmpegDisplayLayer layer(DecoderOptions{});
    TestPattern pattern;
    std::shared_ptr<const VideoFormat> format;
    std::vector<double> latencies, decodes;
    double firstKeyframe = 0;
    for (int i = 0; i < frames; ++i) {
        pattern.paint(encoder.frame(), i);
        const double captured = Time::media();
        for (const VideoPacket& packet : encoder.encode(captured, i == 0)) {
            if (i == 0) firstKeyframe = Time::media() - captured;
            if (!packet.parameterSets.empty()) {
                format = layer.makeFormat(packet.codec, packet.parameterSets);
                layer.flush();
            }
            if (!format) continue;
            const double decodeStart = Time::media();
            layer.enqueue(VideoSample{format, packet.data, packet.timestamp});
            latencies.push_back(Time::media() - captured);
            decodes.push_back(Time::media() - decodeStart);
        }
    }
    if (latencies.empty()) return 1;
    auto at = [](std::vector<double>& values, double q) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
    };
    std::printf("floor median_ms=%.3f p99_ms=%.3f decode_median_ms=%.3f first_keyframe_ms=%.3f frames=%zu\n",
                at(latencies, 0.5) * 1e3, at(latencies, 0.99) * 1e3, at(decodes, 0.5) * 1e3, firstKeyframe * 1e3,
                latencies.size());
    return 0;
}
