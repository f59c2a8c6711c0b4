// The FFmpeg display layer and the format it builds, on real streams.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/FfmpegDisplayLayer.h"
#include "session/TestStreams.h"
#include "session/VideoFormat.h"
#include "support/CapturedLog.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Hardware = FfmpegDisplayLayer::Hardware;

// One stream variant for a test to run on. The default preset lets entries such as
// `{VideoCodec::h264, false}` leave it out, while a test can still append slower variants by name.
struct Kind {
    VideoCodec codec;
    bool tenBit;
    const char* preset = "ultrafast";
};

std::string name(const Kind& k) {
    return toString(k.codec) + (k.tenBit ? " 10-bit " : " 8-bit ") + k.preset;
}

// FNV-1a over the visible samples of one plane.
void hashPlane(std::uint64_t& h, const std::uint8_t* data, int stride, int rowBytes, int rows) {
    // Hashes `rowBytes` of each row and skips the rest of the stride. Padding can differ between
    // two decoders' buffers, so including it would make equal pictures hash differently.
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        // The multiplication after each xor makes the result depend on byte order, so swapped
        // samples show up as well. Overflow is intended: unsigned arithmetic wraps modulo 2^64.
        for (int x = 0; x < rowBytes; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
}

// Chains Y, U and V into one value. It must go through the planes exactly as the `AVFrame`
// overload does, since tests compare the two results. It reads three separate planes, so the
// picture has to be planar 4:2:0.
std::uint64_t hashOf(const VideoFrame& f) {
    std::uint64_t h = 1469598103934665603ull;
    int sample = f.tenBit() ? 2 : 1;
    // Width counts samples but `hashPlane` wants bytes. A 320 × 180 picture in 10 bits gives 640
    // bytes in 180 luma rows, then 320 bytes in 90 rows for each chroma plane.
    hashPlane(h, f.planes[0].data, f.planes[0].stride, f.width * sample, f.height);
    for (int i = 1; i < 3; ++i)
        hashPlane(h, f.planes[i].data, f.planes[i].stride, f.width / 2 * sample, f.height / 2);
    return h;
}

// The reference side of the comparison, with the same seed, plane order and row sizes as the
// overload above. It suits 4:2:0 frames; the test with other chroma layouts compares sample values
// instead.
std::uint64_t hashOf(const AVFrame& f) {
    std::uint64_t h = 1469598103934665603ull;
    int sample = f.format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;
    hashPlane(h, f.data[0], f.linesize[0], f.width * sample, f.height);
    for (int i = 1; i < 3; ++i) hashPlane(h, f.data[i], f.linesize[i], f.width / 2 * sample, f.height / 2);
    return h;
}

// The packet back in start-code form, sets in front of a keyframe: what a
// decoder reads with no configuration record at all.
Bytes annexB(const VideoPacket& p) {
    Bytes out;
    auto unit = [&](const std::uint8_t* nal, std::size_t n) {
        // The four-byte start code takes the place of the four-byte length that stood in front of
        // the unit.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal, nal + n);
    };
    // The reference decoder is opened without extradata, so the parameter sets have to arrive in
    // the stream itself before the first slice that refers to them.
    if (p.keyframe)
        for (const Bytes& s : p.parameterSets) unit(s.data(), s.size());
    // Walks the length-prefixed units. Lengths are big-endian: a prefix of 00 00 01 02 means 258
    // bytes, so `i` moves on by 262 to the next prefix. Empty data yields no unit.
    for (std::size_t i = 0; i + 4 <= p.data.size();) {
        std::size_t n = std::size_t{p.data[i]} << 24 | std::size_t{p.data[i + 1]} << 16 |
                        std::size_t{p.data[i + 2]} << 8 | p.data[i + 3];
        unit(p.data.data() + i + 4, n);
        i += 4 + n;
    }
    return out;
}

// Each picture of a default decoder (one thread, no flags) fed start codes.
void referenceDecode(const std::vector<VideoPacket>& packets, const std::function<void(const AVFrame&)>& each) {
    // The first packet chooses the decoder for the whole list, so the list must not be empty and
    // must hold a single codec.
    const AVCodec* codec =
        avcodec_find_decoder(packets.front().codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes out whatever the decoder has ready and stops at the first non-zero result, be it
    // "needs more input" or "end of stream". The frame is released right after the callback, so a
    // callback must copy what it wants to keep.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            each(*frame);
            av_frame_unref(frame);
        }
    };
    for (const auto& p : packets) {
        Bytes data = annexB(p);
        // `av_new_packet` allocates the padding that FFmpeg's decoders require behind the data. A
        // plain `Bytes` buffer does not have it, hence the copy.
        av_new_packet(pkt, static_cast<int>(data.size()));
        std::memcpy(pkt->data, data.data(), data.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        drain();
    }
    // A null packet tells the decoder that the stream has ended, which makes it hand out pictures
    // it still holds. Without this step the last ones could be missing from the reference.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

// Gives one hash per picture in output order. Tests set entry i against packet i, which works for
// streams where each packet yields one picture and nothing is reordered.
std::vector<std::uint64_t> referenceDecode(const std::vector<VideoPacket>& packets) {
    std::vector<std::uint64_t> hashes;
    referenceDecode(packets, [&](const AVFrame& f) { hashes.push_back(hashOf(f)); });
    return hashes;
}

// One plane's samples as numbers, whatever their width in bytes.
std::vector<int> samples(const std::uint8_t* data, int stride, int width, int height, bool wide) {
    std::vector<int> out;
    for (int y = 0; y < height; ++y) {
        // The stride is in bytes, so the row is located on the byte pointer first. Only then is it
        // read as 16-bit values, where `x` counts samples rather than bytes.
        const std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x)
            out.push_back(wide ? reinterpret_cast<const std::uint16_t*>(row)[x] : row[x]);
    }
    return out;
}

double meanDifference(const std::vector<int>& a, const std::vector<int>& b) {
    // Planes of different size, or empty ones, get a value far above the tolerances used here. A
    // missing plane therefore fails the comparison instead of passing as equal, and the division
    // below never sees zero.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / double(a.size());
}

// Passes the data on in its length-prefixed form, which is what the format's configuration record
// announces. The packet's keyframe mark is not carried over; a test that depends on it sets it on
// the sample itself.
VideoSample sampleOf(const VideoPacket& p, std::shared_ptr<const VideoFormat> format) {
    return VideoSample{std::move(format), p.data, p.timestamp};
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override { quietFfmpeg(); }

    // GoogleTest builds a new fixture for each test, so log lines counted in one test cannot come
    // from another. Tests that count lines per case clear it inside their loop.
    CapturedLog log;
};

const Kind allKinds[] = {
    {VideoCodec::h264, false}, {VideoCodec::h264, true}, {VideoCodec::hevc, false}, {VideoCodec::hevc, true}};

}  // namespace

TEST_F(DecoderTest, everySampleLeavesItsPictureInTheSlotBeforeEnqueueReturns) {
    for (const Kind& kind : allKinds) {
        SCOPED_TRACE(name(kind));
        auto packets = encodeStream({kind.codec, 320, 180, 6, kind.tenBit});
        FfmpegDisplayLayer layer({Hardware::software});
        auto format = layer.makeFormat(kind.codec, packets[0].parameterSets);
        ASSERT_TRUE(format);
        for (const auto& p : packets) {
            layer.enqueue(sampleOf(p, format));
            // Taken without any waiting, which is the point of the test: decoding has to be
            // finished when `enqueue` returns. Taking also empties the slot, so a picture from the
            // previous sample cannot pass for this one.
            auto picture = layer.slot()->take();
            ASSERT_TRUE(picture) << "no picture for the sample at " << p.timestamp;
            EXPECT_EQ(picture->width, 320);
            EXPECT_EQ(picture->height, 180);
            EXPECT_EQ(picture->format,
                      kind.tenBit ? VideoFrame::PixelFormat::yuv420p10 : VideoFrame::PixelFormat::yuv420p);
            EXPECT_EQ(picture->timestamp, p.timestamp);
            EXPECT_EQ(picture->matrix, VideoFrame::Matrix::bt601);  // untagged and below 720 lines
            EXPECT_FALSE(picture->fullRange);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NE(picture->planes[i].data, nullptr);
                // A lower bound, because rows may be padded. In 10 bits a 320-sample luma row
                // needs at least 640 bytes and a 160-sample chroma row at least 320.
                EXPECT_GE(picture->planes[i].stride, (i ? 160 : 320) * (kind.tenBit ? 2 : 1));
            }
            EXPECT_EQ(layer.status(), DisplayLayer::Status::rendering);
        }
        EXPECT_FALSE(layer.error());
        EXPECT_FALSE(layer.decodingInHardware());
    }
}

TEST_F(DecoderTest, picturesEqualAPlainDecodeOfTheSameStreamInStartCodeForm) {
    // The slower preset brings CABAC, 8x8 transforms and deblocking into play,
    // where a speed-up that bends the standard would show.
    std::vector<Kind> kinds(std::begin(allKinds), std::end(allKinds));
    kinds.push_back({VideoCodec::h264, false, "medium"});
    kinds.push_back({VideoCodec::hevc, false, "medium"});
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(name(kind));
        // Keyframes at 0 and 7 make the comparison cover a second keyframe in the middle of the
        // stream, along with the pictures that follow it.
        auto packets = encodeStream({kind.codec, 640, 360, 12, kind.tenBit, {0, 7}, 60, kind.preset});
        auto expected = referenceDecode(packets);
        // The loop below pairs pictures with packets by index, so a reference with a missing or
        // extra picture has to stop the test here.
        ASSERT_EQ(expected.size(), packets.size());

        FfmpegDisplayLayer layer({Hardware::software, 4});
        auto format = layer.makeFormat(kind.codec, packets[0].parameterSets);
        ASSERT_TRUE(format);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            layer.enqueue(sampleOf(packets[i], format));
            auto picture = layer.slot()->take();
            ASSERT_TRUE(picture);
            // Both standards define the decoded samples exactly, so equality is demanded rather
            // than closeness. Prediction carries errors forward, so the first index that fails is
            // the one to look at.
            EXPECT_EQ(hashOf(*picture), expected[i]) << "picture " << i;
        }
    }
}

TEST_F(DecoderTest, parameterSetsThatDescribeNoStreamMakeNoFormat) {
    auto h264 = encodeStream({VideoCodec::h264, 320, 180, 1})[0].parameterSets;
    auto hevc = encodeStream({VideoCodec::hevc, 320, 180, 1})[0].parameterSets;
    ASSERT_EQ(h264.size(), 2u);  // SPS, PPS
    ASSERT_EQ(hevc.size(), 3u);  // VPS, SPS, PPS
    // Eight bytes keep the two-byte unit header, so the set still counts as an SPS, but it ends
    // inside the profile and level fields, before the picture size.
    Bytes truncatedHevcSps(hevc[1].begin(), hevc[1].begin() + 8);
    // An SPS whose id (32) is beyond the 32 an H.264 stream may have.
    const Bytes badSpsId = {0x67, 0x42, 0x00, 0x1E, 0x05, 0x3F};
    // Setting the top bit turns a header of 0x67 into 0xE7. The low five bits still say 7, an SPS,
    // so the refusal has to come from the forbidden bit and not from a wrong type.
    Bytes damagedFlag = h264[0];
    damagedFlag[0] |= 0x80;  // forbidden bit
    // 0x65 & 0x1F is 5, a keyframe slice. It is listed next to a complete SPS and PPS, so its
    // presence is the only thing wrong with that case.
    const Bytes slice = {0x65, 0x88, 0x84, 0x00};

    struct Case {
        const char* what;
        VideoCodec codec;
        std::vector<Bytes> sets;
    } cases[] = {
        {"no sets", VideoCodec::h264, {}},
        {"H.264 without SPS", VideoCodec::h264, {h264[1]}},
        {"H.264 without PPS", VideoCodec::h264, {h264[0]}},
        {"H.264 SPS the decoder cannot read", VideoCodec::h264, {badSpsId, h264[1]}},
        {"H.264 SPS marked damaged", VideoCodec::h264, {damagedFlag, h264[1]}},
        {"H.264 slice among the sets", VideoCodec::h264, {h264[0], h264[1], slice}},
        {"H.264 empty set", VideoCodec::h264, {h264[0], h264[1], {}}},
        {"H.264 sets as HEVC", VideoCodec::hevc, h264},
        {"HEVC sets as H.264", VideoCodec::h264, hevc},
        {"HEVC without VPS", VideoCodec::hevc, {hevc[1], hevc[2]}},
        {"HEVC without SPS", VideoCodec::hevc, {hevc[0], hevc[2]}},
        {"HEVC without PPS", VideoCodec::hevc, {hevc[0], hevc[1]}},
        {"HEVC SPS cut short", VideoCodec::hevc, {hevc[0], truncatedHevcSps, hevc[2]}},
        {"text", VideoCodec::hevc, {Bytes{'n', 'o', ' ', 's', 'e', 't'}}},
    };
    FfmpegDisplayLayer layer({Hardware::software});
    for (const Case& c : cases) EXPECT_EQ(layer.makeFormat(c.codec, c.sets), nullptr) << c.what;
    // The unaltered sets go through the same layer last. This shows that the cases above were
    // refused for their alterations, and that earlier refusals do not spoil the layer for good
    // sets.
    EXPECT_NE(layer.makeFormat(VideoCodec::h264, h264), nullptr);
    EXPECT_NE(layer.makeFormat(VideoCodec::hevc, hevc), nullptr);
}

TEST_F(DecoderTest, configurationRecordsCarryTheSetsWithFourByteLengths) {
    // avcC, byte for byte, from hand-made sets.
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC}, pps = {0x68, 0xEE, 0x3C, 0x80};
    auto avc = VideoFormat::fromParameterSets(VideoCodec::h264, {sps, pps});
    ASSERT_TRUE(avc);
    // Version 1, then profile, compatibility and level copied from SPS bytes 1 to 3. 0xFF holds
    // the length size minus one (3) under six reserved ones, and 0xE1 a count of one SPS under
    // three. Each set follows its two-byte length: 00 05 for the SPS, 00 04 for the PPS after its
    // own count of 01.
    EXPECT_EQ(avc->extradata, (Bytes{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x64, 0x00, 0x1F,
                                     0xAC, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80}));

    // hvcC repeats profile, chroma format and bit depth from the encoder's SPS.
    for (bool tenBit : {false, true}) {
        auto sets = encodeStream({VideoCodec::hevc, 320, 180, 1, tenBit})[0].parameterSets;
        auto hevc = VideoFormat::fromParameterSets(VideoCodec::hevc, sets);
        ASSERT_TRUE(hevc);
        const Bytes& r = hevc->extradata;
        // The fixed part of hvcC is 23 bytes long, ending with the array count at index 22. The
        // check has to stop the test, as the lines below index straight into the record.
        ASSERT_GE(r.size(), 23u);
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1] & 0x1F, tenBit ? 2 : 1);  // Main 10 or Main
        EXPECT_EQ(r[16], 0xFC | 1);               // 4:2:0
        // Bit depth is stored minus eight under five reserved ones, for luma here and chroma next:
        // 0xF8 for 8 bits, 0xFA for 10.
        EXPECT_EQ(r[17], 0xF8 | (tenBit ? 2 : 0));
        EXPECT_EQ(r[18], 0xF8 | (tenBit ? 2 : 0));
        EXPECT_EQ(r[21] & 3, 3);  // NAL length size 4
        ASSERT_EQ(r[22], 3);      // arrays: VPS, SPS, PPS
        std::size_t at = 23;
        // Each array is a type byte, a two-byte unit count, a two-byte length and the unit itself,
        // hence the step of 5 + n. Types 32, 33 and 34 are VPS, SPS and PPS, the same order as in
        // `sets`.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r[at] & 0x3F, 32 + i);
            EXPECT_EQ((r[at + 1] << 8) | r[at + 2], 1);
            std::size_t n = (r[at + 3] << 8) | r[at + 4];
            EXPECT_EQ(Bytes(r.begin() + at + 5, r.begin() + at + 5 + n), sets[i]);
            at += 5 + n;
        }
        // Ending exactly at the record's size shows that nothing trails the three arrays.
        EXPECT_EQ(at, r.size());
    }
}

TEST_F(DecoderTest, damagedDataFailsTheLayerUntilFlushedAndAKeyframeRecovers) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(toString(codec));
        auto packets = encodeStream({codec, 320, 180, 4});
        FfmpegDisplayLayer layer({Hardware::software});
        auto format = layer.makeFormat(codec, packets[0].parameterSets);
        layer.enqueue(sampleOf(packets[0], format));
        ASSERT_TRUE(layer.slot()->take());

        const Bytes broken = damaged(packets[1].data);
        layer.enqueue(VideoSample{format, broken});
        EXPECT_EQ(layer.status(), DisplayLayer::Status::failed);
        EXPECT_TRUE(layer.requiresFlushToResumeDecoding());
        // This is FFmpeg's own text for `AVERROR_INVALIDDATA`, so the layer is expected to pass
        // the decoder's message through unchanged.
        EXPECT_EQ(layer.error(), "Invalid data found when processing input");
        EXPECT_FALSE(layer.slot()->take());

        // A failed layer takes nothing until it is flushed.
        layer.enqueue(sampleOf(packets[0], format));
        EXPECT_FALSE(layer.slot()->take());

        layer.flush();
        EXPECT_EQ(layer.status(), DisplayLayer::Status::unknown);
        EXPECT_FALSE(layer.requiresFlushToResumeDecoding());
        EXPECT_FALSE(layer.error());
        // Packet 0 again, because a flush drops the reference pictures. Packet 1 is predicted from
        // an earlier picture and could not be decoded at this point.
        layer.enqueue(sampleOf(packets[0], format));
        EXPECT_TRUE(layer.slot()->take());
        EXPECT_EQ(layer.status(), DisplayLayer::Status::rendering);
    }
}

TEST_F(DecoderTest, aNewFormatStartsAFreshDecoderForItsStream) {
    auto first = encodeStream({VideoCodec::h264, 320, 180, 2});
    // Differs from the first stream in codec, size and bit depth, so a decoder carried over from
    // it could not produce the pictures expected below.
    auto second = encodeStream({VideoCodec::hevc, 256, 144, 2, true});
    FfmpegDisplayLayer layer({Hardware::software});
    auto f1 = layer.makeFormat(VideoCodec::h264, first[0].parameterSets);
    auto f2 = layer.makeFormat(VideoCodec::hevc, second[0].parameterSets);
    layer.enqueue(sampleOf(first[0], f1));
    layer.enqueue(sampleOf(first[1], f1));
    layer.flush();
    for (const auto& p : second) {
        layer.enqueue(sampleOf(p, f2));
        auto picture = layer.slot()->take();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 256);
        EXPECT_EQ(picture->format, VideoFrame::PixelFormat::yuv420p10);
    }
    // Four samples but two lines: a decoder is reported when it is created, not for each sample.
    EXPECT_EQ(log.startingWith("Empfänger: Decoder ").size(), 2u);
}

TEST_F(DecoderTest, picturesStayReadableAfterTheLayerIsGone) {
    auto packets = encodeStream({VideoCodec::hevc, 320, 180, 2});
    std::optional<VideoFrame> kept;
    std::uint64_t before = 0;
    {
        FfmpegDisplayLayer layer({Hardware::software});
        auto format = layer.makeFormat(VideoCodec::hevc, packets[0].parameterSets);
        layer.enqueue(sampleOf(packets[0], format));
        kept = layer.slot()->take();
        ASSERT_TRUE(kept);
        before = hashOf(*kept);
        // The first picture may still serve as a reference while this sample is decoded, and the
        // decoder may recycle buffers. Neither may touch the picture that was taken out.
        layer.enqueue(sampleOf(packets[1], format));  // the decoder moves on
    }
    // Reads the planes after the layer has been destroyed, so the frame must keep its pixel memory
    // alive by itself.
    EXPECT_EQ(hashOf(*kept), before);
}

TEST_F(DecoderTest, flushAndRemoveImageLeavesABlankPicture) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 1});
    FfmpegDisplayLayer layer({Hardware::software});
    auto format = layer.makeFormat(VideoCodec::h264, packets[0].parameterSets);
    layer.enqueue(sampleOf(packets[0], format));
    // The decoded picture is still waiting in the slot. It must be replaced by a blank one rather
    // than just dropped, so that whoever takes from the slot learns that the image is gone.
    layer.flushAndRemoveImage();
    auto picture = layer.slot()->take();
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->blank());
    EXPECT_EQ(layer.status(), DisplayLayer::Status::unknown);
}

TEST_F(DecoderTest, releaseGivesBackDecoderAndPictureAndTheNextSampleStartsAfresh) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 2});
    const auto reference = referenceDecode(packets);
    FfmpegDisplayLayer layer({Hardware::software});
    auto format = layer.makeFormat(VideoCodec::h264, packets[0].parameterSets);
    layer.enqueue(sampleOf(packets[0], format));
    // In contrast to `flushAndRemoveImage`, this leaves the slot empty, without a blank picture.
    layer.release();
    EXPECT_FALSE(layer.slot()->take()) << "the waiting picture is gone";

    // Starts over from the keyframe, as a new decoder has no references. The format made before
    // the release is used again and has to remain valid.
    for (const auto& p : packets) {
        layer.enqueue(sampleOf(p, format));
        auto picture = layer.slot()->take();
        ASSERT_TRUE(picture);
        // `p` refers to an element of `packets`, so the pointer difference is its index.
        EXPECT_EQ(hashOf(*picture), reference[std::size_t(&p - packets.data())]);
    }
    EXPECT_EQ(log.startingWith("Empfänger: Decoder ").size(), 2u) << "a new decoder after the release";
}

TEST_F(DecoderTest, vaapiIsUsedWhenThereIsADeviceAndSoftwareTakesOverWhenNot) {
    AVBufferRef* device = nullptr;
    // Asks FFmpeg directly whether a default device opens, independently of the layer. The
    // expectations below follow the answer, so the test works on machines with and without VAAPI.
    bool haveDevice = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) >= 0;
    av_buffer_unref(&device);

    auto packets = encodeStream({VideoCodec::h264, 320, 180, 3});
    FfmpegDisplayLayer layer({Hardware::vaapi});
    auto format = layer.makeFormat(VideoCodec::h264, packets[0].parameterSets);
    for (const auto& p : packets) {
        layer.enqueue(sampleOf(p, format));
        auto picture = layer.slot()->take();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 320);
        // A device alone does not promise hardware decoding, since its driver may lack the codec.
        // The pixel format is therefore checked only when the layer says it decodes in hardware.
        if (layer.decodingInHardware()) {
            EXPECT_EQ(picture->format, VideoFrame::PixelFormat::nv12);
        }
    }
    // The fallback is reported once, although three samples are enqueued.
    EXPECT_EQ(log.startingWith("Empfänger: VAAPI nicht verfügbar (").size(), haveDevice ? 0u : 1u);
    if (!haveDevice) {
        EXPECT_FALSE(layer.decodingInHardware());
    }
}

TEST_F(DecoderTest, fourTwoTwoAndFourFourFourPicturesAreShownAsFourTwoZero) {
    struct Case {
        VideoCodec codec;
        int chroma;
        bool tenBit;
        const char* converted;
    };
    const Case cases[] = {
        {VideoCodec::h264, 422, false, "Empfänger: Pixelformat yuv422p wird in yuv420p umgewandelt"},
        {VideoCodec::h264, 444, true, "Empfänger: Pixelformat yuv444p10le wird in yuv420p10le umgewandelt"},
        {VideoCodec::hevc, 444, false, "Empfänger: Pixelformat yuv444p wird in yuv420p umgewandelt"},
        {VideoCodec::hevc, 422, true, "Empfänger: Pixelformat yuv422p10le wird in yuv420p10le umgewandelt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.converted);
        log.clear();
        StreamOptions options{c.codec, 320, 180, 3, c.tenBit};
        options.chroma = c.chroma;
        auto packets = encodeStream(options);
        // What the plain decoder makes of it, brought to 4:2:0 by averaging
        // the chroma of each 2 × 2 block.
        std::vector<std::vector<int>> luma, chroma;
        referenceDecode(packets, [&](const AVFrame& f) {
            const bool wide = c.tenBit;
            luma.push_back(samples(f.data[0], f.linesize[0], f.width, f.height, wide));
            // 4:4:4 has chroma as wide as luma (320), 4:2:2 half of it (160). Both keep the full
            // height, so all 180 rows are read.
            const int cw = c.chroma == 444 ? f.width : f.width / 2;
            auto u = samples(f.data[1], f.linesize[1], cw, f.height, wide);
            std::vector<int> halved;
            for (int y = 0; y < f.height / 2; ++y)
                for (int x = 0; x < f.width / 2; ++x) {
                    auto at = [&](int xx, int yy) { return u[std::size_t(yy) * std::size_t(cw) + std::size_t(xx)]; };
                    // In 4:4:4 the block covers columns 2x and 2x + 1. In 4:2:2 the width is
                    // already halved, so `next` is 0 and each of the two rows counts twice: 10
                    // above 13 gives (10 + 10 + 13 + 13 + 2) / 4 = 12, the mean of 11.5 rounded
                    // up.
                    const int sx = c.chroma == 444 ? 2 * x : x;
                    const int next = c.chroma == 444 ? 1 : 0;
                    halved.push_back((at(sx, 2 * y) + at(sx + next, 2 * y) + at(sx, 2 * y + 1) +
                                      at(sx + next, 2 * y + 1) + 2) / 4);
                }
            chroma.push_back(std::move(halved));
        });
        ASSERT_EQ(luma.size(), packets.size());

        FfmpegDisplayLayer layer({Hardware::software});
        auto format = layer.makeFormat(c.codec, packets[0].parameterSets);
        ASSERT_TRUE(format);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            layer.enqueue(sampleOf(packets[i], format));
            EXPECT_NE(layer.status(), DisplayLayer::Status::failed) << layer.error().value_or("");
            auto picture = layer.slot()->take();
            ASSERT_TRUE(picture);
            EXPECT_EQ(picture->format,
                      c.tenBit ? VideoFrame::PixelFormat::yuv420p10 : VideoFrame::PixelFormat::yuv420p);
            EXPECT_EQ(picture->width, 320);
            EXPECT_EQ(picture->timestamp, packets[i].timestamp);
            const auto& y = picture->planes[0];
            const auto& u = picture->planes[1];
            // Luma needs no resampling, so next to nothing may change: over 57,600 samples, a mean
            // of 0.01 allows a total difference of 576.
            EXPECT_LE(meanDifference(samples(y.data, y.stride, 320, 180, c.tenBit), luma[i]), 0.01);
            // Chroma gets more room because the layer's scaler need not weight samples like the
            // plain average above. The limits are equal in proportion: one 8-bit step is four
            // 10-bit steps, so 2 becomes 8.
            EXPECT_LE(meanDifference(samples(u.data, u.stride, 160, 90, c.tenBit), chroma[i]), c.tenBit ? 8 : 2);
        }
        // Comparing the whole list demands exactly one line for three converted pictures, which is
        // why the log is cleared for each case.
        EXPECT_EQ(log.startingWith("Empfänger: Pixelformat"), std::vector<std::string>{c.converted});
    }
}

TEST_F(DecoderTest, hardwareIsRefusedForPicturesBeyondTheDriversSize) {
    using Support = VaapiProbe::Support;
    struct Case {
        Support support;
        int width, height;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {{true, 4096, 4096}, 3840, 2160, std::nullopt},
        {{true, 4096, 4096}, 4096, 4096, std::nullopt},
        {{true, 0, 0}, 7680, 4320, std::nullopt},  // a driver that does not say
        {{true, 4096, 2304}, 5120, 2880, "Empfänger: VAAPI dekodiert hevc bis 4096x2304, das Bild hat 5120x2880: dekodiere in Software"},
        {{true, 8192, 2160}, 3840, 2400, "Empfänger: VAAPI dekodiert hevc bis 8192x2160, das Bild hat 3840x2400: dekodiere in Software"},
    };
    // The refusal depends on the arguments alone, so no device is needed. Limits are inclusive
    // (4096 passes at 4096), 0 means no limit, and either side can refuse: 3840 fits within 8192,
    // but 2400 exceeds 2160.
    for (const Case& c : cases)
        EXPECT_EQ(FfmpegDisplayLayer::hardwareRefusal(VideoCodec::hevc, c.support, c.width, c.height), c.refusal)
            << c.width << "x" << c.height;
}

// On frame threads the decoder puts each picture out one sample later, the
// same pictures as a plain decode; the one it holds comes out when the
// stream pauses (drainHeld), after which only a keyframe decodes again.
TEST_F(DecoderTest, frameThreadsHoldOnePictureBackAndDrainHeldPutsItOut) {
    for (const Kind& kind : allKinds) {
        SCOPED_TRACE(name(kind));
        log.clear();
        auto packets = encodeStream({kind.codec, 320, 180, 8, kind.tenBit, {0, 5}});
        auto expected = referenceDecode(packets);
        FfmpegDisplayLayer::Options options{Hardware::software, 2};
        options.frameThreads = 2;
        FfmpegDisplayLayer layer(options);
        // The delay in the log line checked below follows from this: one picture at 1/60 s is 16.7
        // ms, printed as 17 ms.
        layer.setFrameInterval(1.0 / 60);
        auto format = layer.makeFormat(kind.codec, packets[0].parameterSets);
        ASSERT_TRUE(format);
        std::vector<std::uint64_t> seen;
        auto takeAll = [&] {
            while (auto picture = layer.slot()->take()) seen.push_back(hashOf(*picture));
        };
        for (std::size_t i = 0; i < 5; ++i) {
            layer.enqueue(sampleOf(packets[i], format));
            takeAll();
            // After sample 0 nothing has come out, after sample 4 four pictures have. The picture
            // of the newest sample is the one still inside.
            EXPECT_EQ(seen.size(), i) << "one picture held back";
            EXPECT_TRUE(layer.holdsPictures());
        }
        EXPECT_EQ(layer.framesOfDelay(), 1);
        layer.drainHeld();
        takeAll();
        EXPECT_FALSE(layer.holdsPictures());
        // What follows the drain starts from the keyframe at 5.
        for (std::size_t i = 5; i < packets.size(); ++i) {
            layer.enqueue(sampleOf(packets[i], format));
            takeAll();
        }
        layer.drainHeld();
        takeAll();
        // Comparing the full lists shows that no picture was lost, doubled or reordered around the
        // drain in the middle.
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(layer.status(), DisplayLayer::Status::rendering);
        // Exactly one such line, so the drain must leave the decoder in place instead of creating
        // a second one.
        EXPECT_EQ(log.startingWith("Empfänger: Decoder " + toString(kind.codec) +
                                   ", Software, 2 Frame-Threads (1 Bild Verzögerung, 17 ms)")
                      .size(),
                  1u);
    }
}

// Slice threads that take longer than the frame interval give way to frame
// threads at the next keyframe, which the layer asks for; pictures stay those
// of a plain decode throughout. One that keeps up stays on slices.
TEST_F(DecoderTest, slicesThatCannotKeepUpGiveWayToFrameThreadsAtTheNextKeyframe) {
    // The second keyframe at 54 is where the switch can happen. It has to come after the judged
    // samples, so that the request can be seen pending before it is met.
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 60, false, {0, 54}});
    auto expected = referenceDecode(packets);
    for (const bool keepsUp : {true, false}) {
        SCOPED_TRACE(keepsUp ? "keeps up" : "too slow");
        log.clear();
        FfmpegDisplayLayer layer({Hardware::software, 2});
        // Any real decode takes longer than a microsecond; none a minute.
        layer.setFrameInterval(keepsUp ? 60.0 : 1e-6);
        auto format = layer.makeFormat(VideoCodec::h264, packets[0].parameterSets);
        std::vector<std::uint64_t> seen;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            auto sample = sampleOf(packets[i], format);
            // `sampleOf` leaves this mark out, but here the layer has to know at which sample it
            // may change decoders.
            sample.keyframe = packets[i].keyframe;
            layer.enqueue(sample);
            while (auto picture = layer.slot()->take()) seen.push_back(hashOf(*picture));
            // The keyframe at 0 is not judged, nor the warm-up after it.
            const auto judged = std::size_t(DecoderThreads::warmUp + DecoderThreads::window);
            // Sample 0 is not counted, so the window is complete at index warmUp + window. One
            // sample earlier even the slow case must not have asked yet.
            if (i == judged - 1) EXPECT_FALSE(layer.wantsKeyframe());
            if (i == judged) EXPECT_EQ(layer.wantsKeyframe(), !keepsUp);
        }
        // In the slow case the keyframe at 54 has met the request; in the other there never was
        // one.
        EXPECT_FALSE(layer.wantsKeyframe());
        EXPECT_EQ(layer.framesOfDelay(), keepsUp ? 0 : 1);
        EXPECT_EQ(layer.holdsPictures(), !keepsUp);
        // Brings out the last picture that frame threads still hold. On slices nothing is held, so
        // the list is complete already.
        layer.drainHeld();
        while (auto picture = layer.slot()->take()) seen.push_back(hashOf(*picture));
        // In the slow case this spans two decoders, so it also shows that the change loses and
        // repeats no picture.
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(log.startingWith("Empfänger: Decoder kommt mit Slice-Threads nicht nach").size(), keepsUp ? 0u : 1u);
        EXPECT_EQ(log.startingWith("Empfänger: Decoder h264, Software, 2 Frame-Threads").size(), keepsUp ? 0u : 1u);
    }
}
