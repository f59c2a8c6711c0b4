// The real development sender program against the receiver's pieces in the
// test process: pairing with a typed code, admission of a known sender,
// refusal, and streams that the video sink shows, with a keyframe on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "SenderProgramFixture.h"
#include "TestPattern.h"
#include "VideoEncoder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

using namespace quorvel;
using namespace quorvel::testing;

namespace {

TEST_F(SenderProgramTest, aTypedCodePairsBothSidesAndTheKnownSenderIsAdmittedWithoutPairing) {
    auto first = launch({});
    auto line = first->line(*main, "Kopplungscode: ");
    ASSERT_TRUE(line) << "no code shown";
    const std::string code = line->substr(std::string("Kopplungscode: ").size());
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0]->code(), code);
    pairings[0]->confirm();
    first->write(code + "\n");
    EXPECT_EQ(first->exitCode(*main), 0);
    EXPECT_TRUE(hasLine(*first, "Fertig: angenommen von " + computerName));

    EXPECT_EQ(trustedFile(receiverTrust->dir()),
              (std::vector<std::pair<std::string, std::string>>{{"sender-id", senderKey()}}));
    EXPECT_EQ(trustedFile(senderDir), (std::vector<std::pair<std::string, std::string>>{
                                          {"receiver-id", Base64::encode(publicKeyOf(*receiverTrust))}}));

    auto second = launch({"--known"});
    EXPECT_EQ(second->exitCode(*main), 0);
    EXPECT_FALSE(hasLine(*second, "Kopplungscode: "));
    EXPECT_EQ(pairings.size(), 1u) << "paired again";
    ASSERT_EQ(admitted.size(), 2u);
    EXPECT_EQ(admitted[1].name, "Entwicklungssender");
    EXPECT_FALSE(admitted[1].receiverOnly);
}

TEST_F(SenderProgramTest, aRefusedSenderPrintsTheReasonAndExitsWithTwo) {
    auto p = launch({"--intent", "pull"});
    EXPECT_EQ(p->exitCode(*main), 2);
    EXPECT_TRUE(hasLine(*p, "Fertig: abgelehnt: " + pullRefusal));
}

struct StreamCase {
    const char* codec;
    bool tenBit;
    std::size_t parameterSets;  // on every keyframe
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.codec << (c.tenBit ? " 10-bit" : " 8-bit"); }

class SenderStreamTest : public SenderProgramTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SenderStreamTest, theSinkShowsTheStreamAndARequestedKeyframeFollows) {
    const StreamCase c = GetParam();
    std::vector<std::string> args{"--confirm", "--stream", "--codec", c.codec, "--size", "320x180",
                                  "--fps", "30", "--seconds", "2", "--cursor"};
    if (c.tenBit) args.push_back("--ten-bit");
    auto p = launch(args);
    confirmOnReceiver();
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty() && sessions[0]->shown >= 10; }))
        << "frames shown: " << (sessions.empty() ? 0 : sessions[0]->shown.load());
    auto& session = *sessions[0];
    const std::size_t before = session.packetsSeen().size();
    session.pc->send(Control::RequestKeyframe{});
    ASSERT_TRUE(runUntil(*main, [&] {
        auto packets = session.packetsSeen();
        for (std::size_t i = before; i < packets.size(); ++i)
            if (packets[i].keyframe) return true;
        return false;
    })) << "no keyframe after the request";
    EXPECT_EQ(p->exitCode(*main), 0);
    ASSERT_TRUE(runUntil(*main, [&] { return session.closed.load(); }));

    const auto controls = session.controlsSeen();
    const auto packets = session.packetsSeen();
    ASSERT_FALSE(controls.empty());
    ASSERT_FALSE(packets.empty());
    // The stream's shape comes before its first picture, which is a keyframe.
    EXPECT_EQ(controls[0], Control(Control::StreamConfig{StreamConfig{320, 180, c.tenBit, 30}}));
    EXPECT_TRUE(packets[0].keyframe);
    const auto expectedCodec = VideoCodec::from(c.codec);
    for (const auto& packet : packets) {
        EXPECT_EQ(packet.codec, expectedCodec);
        EXPECT_EQ(packet.parameterSets.size(), packet.keyframe ? c.parameterSets : 0u);
        // Length-prefixed units that fill the data exactly.
        std::size_t at = 0;
        while (at + 4 <= packet.data.size()) {
            const std::size_t length = (std::size_t{packet.data[at]} << 24) | (std::size_t{packet.data[at + 1]} << 16) |
                                       (std::size_t{packet.data[at + 2]} << 8) | packet.data[at + 3];
            at += 4 + length;
        }
        EXPECT_EQ(at, packet.data.size());
    }
    // The cursor: its picture once, then positions inside the picture.
    const auto* cursor = controls.size() > 1 ? controls[1].as<Control::Cursor>() : nullptr;
    ASSERT_TRUE(cursor) << "no cursor image after the stream config";
    const Bytes pngSignature{0x89, 'P', 'N', 'G'};
    ASSERT_GE(cursor->png.size(), 4u);
    EXPECT_EQ(Bytes(cursor->png.begin(), cursor->png.begin() + 4), pngSignature);
    EXPECT_EQ(cursor->displayWidth, 320);
    int positions = 0;
    for (const auto& control : controls)
        if (auto* pos = control.as<Control::CursorPos>()) {
            ++positions;
            EXPECT_TRUE(pos->visible);
            EXPECT_TRUE(pos->x >= 0 && pos->x <= 1 && pos->y >= 0 && pos->y <= 1);
        }
    EXPECT_GT(positions, 10);
    EXPECT_TRUE(hasLine(*p, "Gesendet: "));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SenderStreamTest,
                         ::testing::Values(StreamCase{"h264", false, 2}, StreamCase{"hevc", true, 3}),
                         [](const auto& info) {
                             return std::string(info.param.codec) + (info.param.tenBit ? "TenBit" : "");
                         });

// A raw Annex B file of `frames` pictures of the test pattern at 320x180 and
// 30/s, with a keyframe every `keyframeEvery` pictures (only the first with
// 0); `packets` gets the encoder's packets, as the wire carries them.
void writeClip(const std::filesystem::path& file, int frames, VideoCodec codec = VideoCodec::h264,
               int keyframeEvery = 0, std::vector<VideoPacket>* packets = nullptr) {
    av_log_set_level(AV_LOG_ERROR);
    auto opened = VideoEncoder::open({codec, 320, 180, 30, false});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<VideoEncoder>>(opened));
    auto& encoder = *std::get<std::unique_ptr<VideoEncoder>>(opened);
    TestPattern pattern;
    std::ofstream out(file, std::ios::binary);
    const char startCode[] = {0, 0, 0, 1};
    auto put = [&](const std::uint8_t* unit, std::size_t n) {
        out.write(startCode, 4);
        out.write(reinterpret_cast<const char*>(unit), static_cast<std::streamsize>(n));
    };
    for (int i = 0; i < frames; ++i) {
        pattern.paint(encoder.frame(), i);
        for (const auto& packet : encoder.encode(i, i == 0 || (keyframeEvery > 0 && i % keyframeEvery == 0))) {
            if (packets) packets->push_back(packet);
            for (const auto& set : packet.parameterSets) put(set.data(), set.size());
            for (std::size_t at = 0; at + 4 <= packet.data.size();) {
                const std::size_t n = (std::size_t{packet.data[at]} << 24) | (std::size_t{packet.data[at + 1]} << 16) |
                                      (std::size_t{packet.data[at + 2]} << 8) | packet.data[at + 3];
                put(packet.data.data() + at + 4, n);
                at += 4 + n;
            }
        }
    }
}

// The raw stream in an MP4 file, as a player's file has it: lengths in
// front of the units and the parameter sets in the file's header as well.
void remuxToMp4(const std::filesystem::path& raw, const std::filesystem::path& mp4) {
    AVFormatContext* in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, raw.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4", mp4.c_str()), 0);
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar);
    stream->codecpar->codec_tag = 0;
    stream->time_base = {1, 30};
    ASSERT_GE(avio_open(&out->pb, mp4.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    // No B-frames: decoding order is the order of the pictures.
    for (std::int64_t n = 0; av_read_frame(in, packet) >= 0; ++n) {
        packet->stream_index = 0;
        packet->pts = packet->dts = av_rescale_q(n, {1, 30}, stream->time_base);
        packet->duration = av_rescale_q(1, {1, 30}, stream->time_base);
        ASSERT_GE(av_interleaved_write_frame(out, packet), 0);
    }
    av_write_trailer(out);
    av_packet_free(&packet);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
}

struct CodedCase {
    const char* codec;
    bool mp4;
};

void PrintTo(const CodedCase& c, std::ostream* os) { *os << c.codec << (c.mp4 ? " in MP4" : " raw"); }

class SenderCodedFileTest : public SenderProgramTest, public ::testing::WithParamInterface<CodedCase> {};

TEST_P(SenderCodedFileTest, theFilesOwnPicturesArriveByteForByteInTurnAndARequestSkipsToItsNextKeyframe) {
    const CodedCase c = GetParam();
    const VideoCodec codec = *VideoCodec::from(c.codec);
    constexpr int frames = 60, keyframeEvery = 20;
    const auto raw = home / "coded.raw";
    std::vector<VideoPacket> file;
    writeClip(raw, frames, codec, keyframeEvery, &file);
    ASSERT_EQ(file.size(), std::size_t{frames});
    const auto clip = c.mp4 ? home / "coded.mp4" : raw;
    if (c.mp4) remuxToMp4(raw, clip);
    const auto sentLog = home / "sent.txt";
    constexpr double seconds = 3;
    auto p = launch({"--confirm", "--stream", "--coded-file", clip.string(), "--cursor", "--seconds",
                     std::to_string(seconds), "--sent-log", sentLog.string()});
    confirmOnReceiver();
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty(); }));
    auto& session = *sessions[0];

    // Where each arrived picture stands in the file: its data is found there
    // as it is.
    auto positionOf = [&](const VideoPacket& packet) -> int {
        for (int k = 0; k < frames; ++k)
            if (file[k].data == packet.data) return k;
        return -1;
    };
    // A request while the file's next keyframe is still far off.
    std::size_t requestedAt = 0;
    ASSERT_TRUE(runUntil(*main, [&] {
        auto packets = session.packetsSeen();
        if (packets.size() < 3) return false;
        const int k = positionOf(packets.back());
        if (k < 0 || k % keyframeEvery == 0 || k % keyframeEvery > keyframeEvery - 8) return false;
        requestedAt = packets.size();
        return true;
    })) << "pictures: " << session.packetsSeen().size();
    session.pc->send(Control::RequestKeyframe{});
    EXPECT_EQ(p->exitCode(*main), 0);
    ASSERT_TRUE(runUntil(*main, [&] { return session.closed.load(); }));

    const auto controls = session.controlsSeen();
    ASSERT_FALSE(controls.empty());
    // The file's shape, not the options' defaults.
    EXPECT_EQ(controls[0], Control(Control::StreamConfig{StreamConfig{320, 180, false, 30}}));
    const auto packets = session.packetsSeen();
    ASSERT_GT(packets.size(), requestedAt);
    // Paced by the file's 30 pictures a second, not as fast as they can be read.
    EXPECT_LE(packets.size(), std::size_t(seconds * 30 + 5));
    std::vector<int> positions;
    int skips = 0, rounds = 0;
    std::size_t skippedAt = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const int k = positionOf(packets[i]);
        ASSERT_GE(k, 0) << "a picture that is not in the file";
        positions.push_back(k);
        EXPECT_EQ(packets[i].codec, codec);
        EXPECT_EQ(packets[i].keyframe, file[k].keyframe);
        EXPECT_EQ(packets[i].parameterSets, file[k].parameterSets);
        if (i == 0) {
            EXPECT_EQ(k, 0);
            continue;
        }
        const int previous = positions[i - 1];
        if (k == (previous + 1) % frames) {
            if (k == 0) ++rounds;
            continue;
        }
        // Anything but the next picture is a keyframe further on.
        ++skips;
        skippedAt = i;
        EXPECT_TRUE(file[k].keyframe) << previous << " → " << k;
    }
    EXPECT_EQ(skips, 1);
    // Soon after the request (frames already on their way aside).
    EXPECT_GE(skippedAt, requestedAt);
    EXPECT_LE(skippedAt, requestedAt + 3);
    EXPECT_GE(rounds, 1) << "the file did not start again";

    // A cursor position with every picture, as a sender moves its cursor.
    const auto moves = std::count_if(controls.begin(), controls.end(),
                                     [](const Control& m) { return m.is<Control::CursorPos>(); });
    EXPECT_EQ(moves, static_cast<long>(packets.size()));
    // The sent log: each picture's capture time and its number in the file.
    // A picture is logged on the main queue after it went to the connection;
    // the log closes with the session, so the last one or two sent just
    // before the end may be missing from it.
    std::ifstream log(sentLog);
    std::vector<int> logged;
    for (double at; log >> at;) {
        int k = -1;
        log >> k;
        logged.push_back(k);
    }
    ASSERT_LE(logged.size(), positions.size());
    EXPECT_GE(logged.size() + 2, positions.size());
    EXPECT_TRUE(std::equal(logged.begin(), logged.end(), positions.begin()));
}

INSTANTIATE_TEST_SUITE_P(Files, SenderCodedFileTest,
                         ::testing::Values(CodedCase{"h264", false}, CodedCase{"h264", true}, CodedCase{"hevc", false},
                                           CodedCase{"hevc", true}),
                         [](const auto& info) { return std::string(info.param.codec) + (info.param.mp4 ? "Mp4" : "Raw"); });

TEST_F(SenderProgramTest, aFileThatCannotBeSentAsItIsEndsTheSenderWithTheReason) {
    std::ofstream(home / "not-a-video.mp4") << "kein Video\n";
    auto p = launch({"--confirm", "--stream", "--coded-file", (home / "not-a-video.mp4").string()});
    confirmOnReceiver();
    EXPECT_EQ(p->exitCode(*main), 1);
    EXPECT_TRUE(hasLine(*p, "Fertig: fehlgeschlagen: " + (home / "not-a-video.mp4").string()));
}

TEST_F(SenderProgramTest, aVideoFileIsScaledToTheStreamAndStartsAgainAtItsEnd) {
    const auto clip = home / "clip.h264";
    writeClip(clip, 10);
    auto p = launch({"--confirm", "--stream", "--file", clip.string(), "--size", "160x96", "--fps", "30",
                     "--seconds", "1.5"});
    confirmOnReceiver();
    // More pictures than the file holds: it went round at least twice.
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty() && sessions[0]->shown >= 25; }))
        << "frames shown: " << (sessions.empty() ? 0 : sessions[0]->shown.load());
    EXPECT_EQ(p->exitCode(*main), 0);
    const auto controls = sessions[0]->controlsSeen();
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls[0], Control(Control::StreamConfig{StreamConfig{160, 96, false, 30}}));
}

TEST_F(SenderProgramTest, aToneGoesAlongsideThePictureInTenMillisecondPayloads) {
    auto p = launch({"--confirm", "--stream", "--size", "160x96", "--fps", "30", "--tone", "1000", "--seconds", "1"});
    confirmOnReceiver();
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty() && sessions[0]->audioPayloads >= 20; }));
    EXPECT_EQ(p->exitCode(*main), 0);
    // About a hundred in the second; how many exactly depends on the machine's load.
    EXPECT_LE(sessions[0]->audioPayloads.load(), 110);
    EXPECT_EQ(sessions[0]->oddAudioPayloads.load(), 0);
}

TEST_F(SenderProgramTest, anInterruptedStreamSaysByeAndExitsAsAccepted) {
    auto p = launch({"--confirm", "--stream", "--size", "160x96", "--fps", "30"});
    confirmOnReceiver();
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty() && sessions[0]->shown >= 3; }));
    p->interrupt();
    EXPECT_EQ(p->exitCode(*main), 0);
    ASSERT_TRUE(runUntil(*main, [&] { return sessions[0]->closed.load(); }));
}

TEST_F(SenderProgramTest, printsTheReceiversInputWithKeyNamesAndSaysWhoControls) {
    auto p = launch({"--confirm", "--stream", "--size", "160x96", "--fps", "30", "--control-mode", "on"});
    confirmOnReceiver();
    ASSERT_TRUE(runUntil(*main, [&] { return !sessions.empty() && sessions[0]->shown >= 1; }));
    auto& session = *sessions[0];
    session.pc->send(Control::Input{InputEvent::Key{0x00, true, 0x20000}});
    session.pc->send(Control::Input{InputEvent::Flags{0x3D, 0x80040}});
    session.pc->send(Control::Input{InputEvent::MouseButton{1, false, 0.25, 0.5, 2}});
    EXPECT_TRUE(p->line(*main, "Eingabe: key down A (0x00) Shift"));
    EXPECT_TRUE(p->line(*main, "Eingabe: flags Right Option (0x3D) Option"));
    EXPECT_TRUE(p->line(*main, "Eingabe: button 1 up 0.25 0.5 clicks 2"));
    p->interrupt();
    EXPECT_EQ(p->exitCode(*main), 0);
    const auto controls = session.controlsSeen();
    EXPECT_NE(std::find(controls.begin(), controls.end(), Control(Control::ControlMode{true})), controls.end());
}

}  // namespace

TEST_F(SenderProgramTest, aTrustFolderThatCannotBeWrittenEndsTheSenderWithTheReason) {
    // No folder can be made below a plain file; a full disk gives its own reason.
    std::ofstream(home / "plain") << "x\n";
    const auto dir = home / "plain" / "trust";
    SenderProcess p(QUORVEL_SENDER,
                    {"--trust-dir", dir.string(), "--host", "127.0.0.1", "--port", std::to_string(listener->port())},
                    environment());
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.exitCode(*main), 1);
    EXPECT_TRUE(hasLine(p, "Schlüsselordner " + dir.string() + " nicht beschreibbar: Not a directory"));
    EXPECT_TRUE(admitted.empty());
}

// libx265 3.5 keeps a few buffers of every encoder it closes (the HEVC clips
// are encoded in the test process); the leak checker looks away from them alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
