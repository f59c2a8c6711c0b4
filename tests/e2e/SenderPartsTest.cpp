// Pieces of the development sender on their own: its command line, and how
// an encoder's Annex B output becomes a video packet.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "NalUnits.h"
#include "Sender.h"
#include "SenderOptions.h"
#include "StreamStats.h"
#include "VideoEncoder.h"
#include "settings/Loc.h"
#include "support/SavedVariable.h"

using namespace quorvel;

namespace {

// Exercises the sender's parts inside the test process, without launching the program. The options
// tests go through this helper, which lets them pass brace lists and returns either the parsed
// options or a refusal as a string. The others check the printed lines for levels and diagnostics,
// the stream figures, the splitting of Annex B data into units, and finally the encoder, whose
// packets must have the shape the splitting tests describe.
std::variant<SenderOptions, std::string> parse(std::vector<std::string> args) {
    return SenderOptions::parse(args);
}

TEST(SenderOptionsTest, readsEveryOption) {
    auto parsed = parse({"--host", "studio.local", "--port", "7000", "--name", "Büro", "--id", "X-1", "--model",
                         "Mac14,2", "--trust-dir", "/tmp/t", "--intent", "pull", "--known", "--confirm", "--stream",
                         "--codec", "hevc", "--size", "640x360", "--fps", "60", "--ten-bit", "--file", "clip.mkv",
                         "--seconds", "2.5", "--cursor", "--control-mode", "on", "--stats", "--sent-log", "sent.txt"});
    // The streamed message is evaluated on failure alone; on success the variant holds no string
    // and std::get would throw.
    ASSERT_TRUE(std::holds_alternative<SenderOptions>(parsed)) << std::get<std::string>(parsed);
    const auto& o = std::get<SenderOptions>(parsed);
    EXPECT_EQ(o.host, "studio.local");
    EXPECT_EQ(o.port, 7000);
    EXPECT_TRUE(o.stats);
    EXPECT_EQ(o.sentLog, "sent.txt");
    EXPECT_EQ(o.name, "Büro");
    EXPECT_EQ(o.id, "X-1");
    EXPECT_EQ(o.model, "Mac14,2");
    EXPECT_EQ(o.trustDir, "/tmp/t");
    EXPECT_EQ(o.intent, Intent::pull);
    EXPECT_TRUE(o.known);
    EXPECT_TRUE(o.confirm);
    // Checked fatally because the lines below dereference the optional.
    ASSERT_TRUE(o.stream);
    EXPECT_EQ(o.stream->codec, VideoCodec::hevc);
    EXPECT_EQ(o.stream->width, 640);
    EXPECT_EQ(o.stream->height, 360);
    EXPECT_EQ(o.stream->fps, 60);
    EXPECT_TRUE(o.stream->tenBit);
    EXPECT_EQ(o.stream->file, "clip.mkv");
    EXPECT_TRUE(o.stream->cursor);
    EXPECT_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.controlMode, true);

    // The coded file has a field of its own, so the plain file must stay unset.
    auto coded = parse({"--host", "h", "--port", "7000", "--stream", "--coded-file", "clip.mp4"});
    ASSERT_TRUE(std::holds_alternative<SenderOptions>(coded));
    ASSERT_TRUE(std::get<SenderOptions>(coded).stream);
    EXPECT_EQ(std::get<SenderOptions>(coded).stream->codedFile, "clip.mp4");
    EXPECT_FALSE(std::get<SenderOptions>(coded).stream->file);

    auto browsing = parse({"--browse", "Wohnzimmer", "--browse-timeout", "3"});
    ASSERT_TRUE(std::holds_alternative<SenderOptions>(browsing));
    const auto& b = std::get<SenderOptions>(browsing);
    EXPECT_TRUE(b.browse);
    EXPECT_EQ(b.browseName, "Wohnzimmer");
    EXPECT_EQ(b.browseTimeout, 3);
    EXPECT_FALSE(b.stream);
    EXPECT_FALSE(b.known);
    EXPECT_EQ(b.intent, Intent::push);
    EXPECT_FALSE(b.trustDir.empty());
    // Three states: on, off and not asked for. An absent option must not read as off.
    EXPECT_EQ(b.controlMode, std::nullopt);
    // Without a name the next option is not taken for one.
    auto any = parse({"--browse", "--known"});
    ASSERT_TRUE(std::holds_alternative<SenderOptions>(any));
    EXPECT_EQ(std::get<SenderOptions>(any).browseName, "");
    EXPECT_TRUE(std::get<SenderOptions>(any).known);
}

TEST(SenderOptionsTest, refusesWhatCannotBeUsed) {
    // From the seventh list on, host and port are valid, so the refusal can come from nothing but
    // the option after them. Port 70000 lies beyond the 16-bit limit of 65535.
    const std::vector<std::vector<std::string>> cases = {
        {},                                              // nowhere to connect
        {"--host", "h"},                                 // no port
        {"--port", "7000"},                              // no host
        {"--host", "h", "--port", "7000", "--browse"},   // both
        {"--host", "h", "--port", "0"},
        {"--host", "h", "--port", "70000"},
        {"--host", "h", "--port", "7000", "--intent", "both"},
        {"--host", "h", "--port", "7000", "--codec", "vp9"},
        {"--host", "h", "--port", "7000", "--size", "641x360"},  // odd
        {"--host", "h", "--port", "7000", "--size", "640"},
        {"--host", "h", "--port", "7000", "--fps", "0"},
        {"--host", "h", "--port", "7000", "--seconds", "-1"},
        {"--host", "h", "--port", "7000", "--name"},     // value missing
        {"--host", "h", "--port", "7000", "--frobnicate"},
        {"--host", "h", "--port", "7000", "--control-mode", "maybe"},
        {"--host", "h", "--port", "7000", "--file", "a.mp4", "--coded-file", "b.mp4"},  // one or the other
        {"--host", "h", "--port", "7000", "--coded-file"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        // Names the argument list in a failure message, since all lists share one expectation.
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::holds_alternative<std::string>(parse(args)));
    }
}

TEST(SenderOptionsTest, diagnosticsTakeAnOptionalLineCount) {
    const std::vector<std::string> to{"--host", "h", "--port", "7000"};
    // Puts a valid destination in front, because a command line without one is refused whatever
    // else it holds.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), to.begin(), to.end());
        return parse(more);
    };
    EXPECT_FALSE(std::get<SenderOptions>(with({})).diagnostics);
    EXPECT_EQ(std::get<SenderOptions>(with({"--diagnostics"})).diagnostics, SenderOptions::defaultDiagnosticsLines);
    // The count is taken as the option's value, and the option after it must still be read as one.
    auto counted = with({"--diagnostics", "5", "--known"});
    EXPECT_EQ(std::get<SenderOptions>(counted).diagnostics, 5u);
    EXPECT_TRUE(std::get<SenderOptions>(counted).known);
    // A word that is neither a number nor an option is refused, not skipped in favour of the
    // default count.
    EXPECT_TRUE(std::holds_alternative<std::string>(with({"--diagnostics", "viele"})));
}

TEST(SenderOptionsTest, controlRequestsKeepTheirOrderAndTakeOnlyNumbers) {
    const std::vector<std::string> to{"--host", "h", "--port", "7000"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), to.begin(), to.end());
        return parse(more);
    };
    EXPECT_TRUE(std::get<SenderOptions>(with({})).requests.empty());
    // Outside 0…1 on purpose: the receiver's clamping is what gets tried.
    EXPECT_EQ(std::get<SenderOptions>(with({"--set-volume", "0.3", "--sleep-display", "--set-brightness", "1.7",
                                            "--wake-display"}))
                  .requests,
              (std::vector<Control>{Control::SetVolume{0.3f}, Control::SleepDisplay{}, Control::SetBrightness{1.7f},
                                    Control::WakeDisplay{}}));
    // C's number conversions accept "nan" and "inf" and stop quietly at the x of "0.3x", so a
    // parser relying on them alone would let these three through.
    for (const char* bad : {"laut", "nan", "inf", "0.3x"})
        EXPECT_TRUE(std::holds_alternative<std::string>(with({"--set-volume", bad}))) << bad;
    EXPECT_TRUE(std::holds_alternative<std::string>(with({"--set-brightness"})));
}

TEST(SenderOptionsTest, theDefaultTrustFolderIsInAnAbsoluteDataFolderOrTheUsersHome) {
    SavedVariable home("HOME"), data("XDG_DATA_HOME");
    const struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_TRUE(entry && entry->pw_dir);
    // Copied into a path at once: getpwuid returns static storage that a later call may overwrite.
    const std::filesystem::path fromDatabase = std::filesystem::path(entry->pw_dir) / ".local/share/QuorvelSender";
    struct Case {
        const char *home, *data;
        std::filesystem::path expected;
    };
    // An absolute XDG_DATA_HOME wins; unset, empty or relative, it gives way to HOME. If HOME is
    // unset or empty as well, the password database decides.
    for (const Case& c : {Case{"/h", "/d", "/d/QuorvelSender"}, Case{"/h", nullptr, "/h/.local/share/QuorvelSender"},
                          Case{"/h", "relative", "/h/.local/share/QuorvelSender"}, Case{nullptr, nullptr, fromDatabase},
                          Case{"", "", fromDatabase}}) {
        // Building a std::string from a null pointer is undefined, hence the word for unset
        // variables.
        SCOPED_TRACE(std::string(c.home ? c.home : "unset") + " " + (c.data ? c.data : "unset"));
        // Unset and empty are different states of the environment, so null removes the variable
        // while "" sets it to nothing.
        for (auto [name, value] : {std::pair{"HOME", c.home}, std::pair{"XDG_DATA_HOME", c.data}}) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        EXPECT_EQ(SenderOptions::defaultTrustDir(), c.expected);
    }
}

TEST(SenderLevelsLineTest, printsBothLevelsWithTwoPlaces) {
    EXPECT_EQ(Sender::levelsLine(Control::RemoteLevels{0.5f, 0.3f}),
              L("Werte des Empfängers: Helligkeit %@, Lautstärke %@", "0.50", "0.30"));
}

TEST(SenderDiagnosticsTest, printsTheLogsLastLinesAndTheReportNamesWithoutTerminalControls) {
    // The log text is 5 + 6 + 14 + 5 = 30 bytes, counting line ends, the carriage return and the
    // escape byte. The printed size refers to this raw text, before control characters are
    // dropped.
    Control::Diagnostics answer{"eins\nzwei\r\ndrei \x1b[31mrot\nvier\n",
                                {"=== Quorvel-2026-12-24-051500.crash\nProgramm: …", "=== quorvel\x07.ips\n"}};
    // Removing the escape byte leaves "[31m" behind as harmless text. Report names come from the
    // first line of each report, without the "=== " in front, and lose control characters too.
    EXPECT_EQ(Sender::diagnosticsLines(answer, 2),
              (std::vector<std::string>{L("Diagnose: Log %@ Bytes, %@ Absturzberichte", "30", "2"), "  drei [31mrot",
                                        "  vier", L("Absturzbericht: %@", "Quorvel-2026-12-24-051500.crash"),
                                        L("Absturzbericht: %@", "quorvel.ips")}));
    // One heading, four log lines and two report names: a limit above the number of lines adds
    // nothing, and the final newline does not count as a fifth line.
    EXPECT_EQ(Sender::diagnosticsLines(answer, 10).size(), 1u + 4u + 2u);
    EXPECT_EQ(Sender::diagnosticsLines({}, 10),
              (std::vector<std::string>{L("Diagnose: Log %@ Bytes, %@ Absturzberichte", "0", "0")}));
}

using NalUnits::ByteView;

// Joins the units with a one-byte length before each, so that a wrong boundary shows even where
// the joined bytes would be equal. This holds for units of up to 255 bytes.
Bytes units(const std::vector<ByteView>& list) {
    Bytes joined;
    for (auto u : list) {
        joined.push_back(static_cast<std::uint8_t>(u.size()));
        joined.insert(joined.end(), u.begin(), u.end());
    }
    return joined;
}

TEST(StreamStatsTest, latenciesComeFromTheAcknowledgedTimestampsTheRateFromReportsAfterTheFirstAndRequestsAreCounted) {
    StreamStats stats;
    // Still counts as shown, with a latency of 100 ms, which makes the total 101.
    stats.observe(Control::FrameShown{0.5}, 0.6);  // before the accept: no first picture yet
    stats.accepted(10.0);
    // Latencies of 1, 2, … 100 ms. With the 100 ms from before the accept there are 101 values,
    // whose middle one is 51. The first of these arrives 1 ms after the accept, hence
    // first_shown_ms=1.000.
    for (int i = 0; i < 100; ++i) stats.observe(Control::FrameShown{10.0 + i}, 10.0 + i + 0.001 * (i + 1));
    // The first report, 12, is left out of the rate: 60 and 58 give 59.00.
    for (double fps : {12.0, 60.0, 58.0}) stats.observe(Control::ReceiverStats{fps}, 11);
    for (int i = 0; i < 2; ++i) stats.observe(Control::RequestKeyframe{}, 12);
    EXPECT_EQ(stats.line(),
              "Statistik: shown=101 median_ms=51.000 p99_ms=100.000 encode_median_ms=0.000 encode_p99_ms=0.000 "
              "first_shown_ms=1.000 first_keyframe_ms=-1.000 first_picture_ms=-1.000 fps=59.00 keyframe_requests=2");
    // With nothing observed, the moments since the accept read -1, which cannot be mistaken for a
    // real time, while counts, latencies and the rate read 0.
    EXPECT_EQ(StreamStats().line(), "Statistik: shown=0 median_ms=0.000 p99_ms=0.000 encode_median_ms=0.000 "
                                    "encode_p99_ms=0.000 first_shown_ms=-1.000 first_keyframe_ms=-1.000 "
                                    "first_picture_ms=-1.000 fps=0.00 keyframe_requests=0");
}

TEST(StreamStatsTest, firstPictureIsTheFirstAcknowledgementLessTheSendersOwnTimeUpToTheAcknowledgedFrame) {
    // The keyframe leaves 50 ms after the accept (encoder opened, a slow
    // first encode), the next three catch up; the fourth is acknowledged.
    const std::vector<std::pair<double, double>> sent = {{1.010, 1.050}, {1.070, 1.075}, {1.090, 1.093}, {1.100, 1.104}};
    struct Case {
        double acknowledged;
        const char* figures;
    } cases[] = {
        {1.100, "first_shown_ms=110.000 first_keyframe_ms=50.000 first_picture_ms=56.000"},
        {1.070, "first_shown_ms=110.000 first_keyframe_ms=50.000 first_picture_ms=85.000"},
        {5.000, "first_shown_ms=110.000 first_keyframe_ms=50.000 first_picture_ms=-1.000"},  // never sent
    };
    for (const Case& c : cases) {
        StreamStats stats;
        stats.accepted(1.0);
        // Takes the frame's timestamp and the time it left. The differences sort to 3, 4, 5 and 40
        // ms; with an even count the upper of the two middle values is the median, so 5.
        for (auto [timestamp, at] : sent) stats.sent(timestamp, at);
        stats.observe(Control::FrameShown{c.acknowledged}, 1.110);
        stats.observe(Control::FrameShown{1.100}, 1.200);  // only the first acknowledgement counts
        // The first picture is the keyframe's departure plus the acknowledged frame's way from
        // departure to acknowledgement. For 1.100 that is 50 + (110 - 104) = 56 ms, for 1.070 it
        // is 50 + (110 - 75) = 85 ms. A timestamp that was not sent has no departure, so the
        // figure stays at -1.
        EXPECT_NE(stats.line().find(c.figures), std::string::npos) << stats.line();
        // The sender's own share of each frame: 40, 5, 3 and 4 ms.
        EXPECT_NE(stats.line().find("encode_median_ms=5.000 encode_p99_ms=40.000"), std::string::npos);
    }
}

TEST(NalUnitsTest, splitsAtThreeAndFourByteStartCodesAndDropsPadding) {
    const Bytes stream = {0, 0, 0, 1, 0x67, 1, 2,       // SPS behind a four-byte start code
                          0, 0, 1, 0x68, 3,             // PPS behind a three-byte one
                          0, 0, 0, 1, 0x65, 4, 5, 0, 0,  // slice with two bytes of padding
                          0, 0, 1, 0x06, 6};            // SEI
    // Lengths 3, 2, 3 and 2: neither the slice's padding nor the extra zero of a four-byte start
    // code may end up in a unit.
    EXPECT_EQ(units(NalUnits::split(stream)),
              (Bytes{3, 0x67, 1, 2, 2, 0x68, 3, 3, 0x65, 4, 5, 2, 0x06, 6}));
    // Bytes without a start code belong to no unit and yield nothing.
    EXPECT_TRUE(NalUnits::split(Bytes{1, 2, 3}).empty());
    EXPECT_TRUE(NalUnits::split(Bytes{}).empty());
}

TEST(NalUnitsTest, parameterSetsGoApartAndEveryOtherUnitBehindItsBigEndianLength) {
    VideoPacket h264;
    // Set before the cut, since the codec decides how a header byte is read: 0x40 is type 32 in
    // HEVC but type 0 in H.264.
    h264.codec = VideoCodec::h264;
    NalUnits::cut(Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x06, 7, 0, 0, 1, 0x65, 3, 4}, h264);
    EXPECT_EQ(h264.parameterSets, (std::vector<Bytes>{{0x67, 1}, {0x68, 2}}));
    // The SEI (0x06) stays with the picture data. Each length takes four bytes and excludes
    // itself: 2 for the SEI, 3 for the slice.
    EXPECT_EQ(h264.data, (Bytes{0, 0, 0, 2, 0x06, 7, 0, 0, 0, 3, 0x65, 3, 4}));

    // HEVC's VPS, SPS and PPS (types 32, 33, 34 in bits 1–6), not its SEI (39).
    VideoPacket hevc;
    hevc.codec = VideoCodec::hevc;
    NalUnits::cut(Bytes{0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x4E, 1, 0, 0, 1, 0x26, 1, 9},
                  hevc);
    EXPECT_EQ(hevc.parameterSets, (std::vector<Bytes>{{0x40, 1}, {0x42, 1}, {0x44, 1}}));
    // 0x4E is type 39 and 0x26 is type 19 (0x26 >> 1), so both stay in the data behind their
    // lengths.
    EXPECT_EQ(hevc.data, (Bytes{0, 0, 0, 2, 0x4E, 1, 0, 0, 0, 3, 0x26, 1, 9}));
}

TEST(VideoEncoderTest, everyKeyframeCarriesItsParameterSetsAndARequestedOneIsAnIdrPicture) {
    av_log_set_level(AV_LOG_ERROR);
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(toString(codec));
        auto opened = VideoEncoder::open({codec, 64, 64, 30, false});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<VideoEncoder>>(opened));
        // Just a reference: the variant keeps owning the encoder and must outlive the loop.
        auto& encoder = *std::get<std::unique_ptr<VideoEncoder>>(opened);
        std::vector<VideoPacket> packets;
        for (int i = 0; i < 8; ++i) {
            encoder.frame();  // the picture's content does not matter here
            // Picture 0 starts the stream; picture 5 shows that a keyframe can be had on request
            // in the middle of it.
            auto out = encoder.encode(i * 0.5, i == 0 || i == 5);
            // Fatal, because out[0] below needs a packet. An encoder that held pictures back would
            // return none at first.
            ASSERT_EQ(out.size(), 1u) << "zero latency: one packet per picture";
            packets.push_back(out[0]);
        }
        // H.264 has SPS and PPS; HEVC adds the VPS.
        const std::size_t sets = codec == VideoCodec::h264 ? 2 : 3;
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            const bool key = i == 0 || i == 5;
            EXPECT_EQ(packets[i].keyframe, key);
            EXPECT_EQ(packets[i].parameterSets.size(), key ? sets : 0u);
            // Multiples of 0.5 are exact in binary, so the timestamps can be compared for
            // equality.
            EXPECT_EQ(packets[i].timestamp, i * 0.5);
            EXPECT_EQ(packets[i].codec, codec);
        }
        // An IDR picture, not just an intra one: H.264 type 5, HEVC types 19–20.
        const auto& unit = packets[5].data;
        std::size_t at = 0;
        bool idr = false;
        // Four length bytes and one header byte must remain before they are read.
        while (at + 5 <= unit.size()) {
            // Widened before the shift: as a plain int, a first byte of 128 or more shifted by 24
            // would not fit.
            const std::size_t length = (std::size_t{unit[at]} << 24) | (std::size_t{unit[at + 1]} << 16) |
                                       (std::size_t{unit[at + 2]} << 8) | unit[at + 3];
            const std::uint8_t header = unit[at + 4];
            // H.264 keeps the type in the low five bits (0x65 gives 5), HEVC in the six bits above
            // the lowest (0x26 gives 19).
            if (codec == VideoCodec::h264 ? (header & 0x1F) == 5 : ((header >> 1) & 0x3F) >= 19 && ((header >> 1) & 0x3F) <= 20)
                idr = true;
            // Steps over the length field as well as the unit, so the walk moves on even if a
            // length were 0.
            at += 4 + length;
        }
        EXPECT_TRUE(idr);
    }
}

}  // namespace

// libx265 3.5 keeps a few buffers of every encoder it closes; the leak checker
// of the sanitizer build is told to look away from them alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
