// The operations of the protocol's records and enumerations.

#include <gtest/gtest.h>

#include <unordered_set>

#include "protocol/Control.h"

using namespace quorvel;

namespace {

DeviceInfo infoWithTexts(std::string text) {
    DeviceInfo d;
    d.id = d.name = d.model = d.modelName = d.appVersion = std::move(text);
    d.panelWidth = 1920;
    d.panelHeight = 1080;
    d.panelWidthMM = 300.5;
    d.panelHeightMM = 200.25;
    d.decoders = std::vector<std::string>{"h264\n"};
    d.receiverOnly = false;
    return d;
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

TEST(ControlRecordsTest, cleanedDropsControlFormatAndLineBreakCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Werkbank", "Werkbank"},
        {"a\tb\nc\rd\x0B" "e\x0C" "f", "abcdef"},
        {"x\u0085y\u2028z\u2029!", "xyz!"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"\u202Egnp.exe", "gnp.exe"},  // a right-to-left override would reorder what is shown
        {"zero\u200Bwidth\uFEFF", "zerowidth"},
        {"\x7F\u009F", ""},
        {"keep\u00A0space \u00E9 \U0001F5A5 \uE000", "keep\u00A0space \u00E9 \U0001F5A5 \uE000"},
        {"broken\xC3 \xFFutf8", "broken utf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(infoWithTexts(c.in).cleaned().name, c.out) << c.in;
}

TEST(ControlRecordsTest, cleanedCutsEachTextToItsLengthInScalars) {
    std::string letters = repeat("a", 50) + "\n" + repeat("b", 50);
    DeviceInfo d = infoWithTexts(letters).cleaned();
    EXPECT_EQ(d.name, repeat("a", 50) + repeat("b", 10));
    EXPECT_EQ(d.id, repeat("a", 50) + repeat("b", 14));
    EXPECT_EQ(d.model, repeat("a", 40));
    EXPECT_EQ(d.modelName, repeat("a", 50) + repeat("b", 30));
    EXPECT_EQ(d.appVersion, repeat("a", 40));

    // Scalars, not bytes and not what the eye sees as one character.
    EXPECT_EQ(infoWithTexts(repeat("\u00E9", 70)).cleaned().name, repeat("\u00E9", 60));
    EXPECT_EQ(infoWithTexts(repeat("e\u0301", 40)).cleaned().name, repeat("e\u0301", 30));
    EXPECT_EQ(infoWithTexts(repeat("\U0001F5A5", 61)).cleaned().name, repeat("\U0001F5A5", 60));

    EXPECT_EQ(infoWithTexts("\x01\x02\x1F\u200E").cleaned().id, "");
}

TEST(ControlRecordsTest, cleanedLeavesEverythingElseAsItWas) {
    DeviceInfo original = infoWithTexts("plain");
    EXPECT_EQ(original.cleaned(), original);
    DeviceInfo dirty = infoWithTexts("pl\nain");
    DeviceInfo cleaned = dirty.cleaned();
    cleaned.id = cleaned.name = cleaned.model = cleaned.modelName = cleaned.appVersion = "pl\nain";
    EXPECT_EQ(cleaned, dirty);  // numbers, decoders (not a text of the table) untouched
}

TEST(ControlRecordsTest, deviceKindFromModelIdentifier) {
    struct Case {
        std::string model;
        DeviceKind kind;
    };
    const std::vector<Case> cases = {
        {"iMac21,1", DeviceKind::imac},         {"IMAC19,2", DeviceKind::imac},
        {"MacBookPro18,3", DeviceKind::macbook}, {"MacBookAir10,1", DeviceKind::macbook},
        {"Macmini9,1", DeviceKind::macmini},     {"Mac13,1", DeviceKind::macstudio},
        {"Mac13,2", DeviceKind::macstudio},      {"Mac14,13", DeviceKind::macstudio},
        {"Mac14,14", DeviceKind::macstudio},     {"Mac14,3", DeviceKind::macbook},
        {"Mac14,1", DeviceKind::macbook},        {"MacPro7,1", DeviceKind::macpro},
        {"VirtualMac2,1", DeviceKind::other},    {"", DeviceKind::other},
        {"ThinkPad Studio", DeviceKind::macstudio}, {"Mac", DeviceKind::macbook},
        {"PowerMac7,3", DeviceKind::other},      {"\u0130Mac1,1", DeviceKind::other},
        {"MACBOO\u212A1,1", DeviceKind::macbook},  // Kelvin sign lower-cases to k
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceKind(c.model), c.kind) << c.model;

    DeviceInfo info;
    info.model = "Macmini9,1";
    EXPECT_EQ(info.kind(), DeviceKind::macmini);
    EXPECT_EQ(info.shortType(), "Mac mini");
}

TEST(ControlRecordsTest, deviceKindTitlesAndSymbols) {
    struct Case {
        DeviceKind kind;
        std::string title, symbol;
    };
    const std::vector<Case> cases = {
        {DeviceKind::imac, "iMac", "desktopcomputer"},
        {DeviceKind::macbook, "MacBook", "laptopcomputer"},
        {DeviceKind::macmini, "Mac mini", "macmini"},
        {DeviceKind::macstudio, "Mac Studio", "macstudio"},
        {DeviceKind::macpro, "Mac Pro", "macpro.gen3"},
        {DeviceKind::other, "Mac", "display"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kind.title(), c.title);
        EXPECT_EQ(c.kind.symbol(), c.symbol);
    }
}

TEST(ControlRecordsTest, codecChoiceFollowsThePeersDecoders) {
    using Names = std::vector<std::string>;
    using List = std::optional<Names>;
    struct Case {
        List decoders;
        VideoCodec codec;
    };
    const std::vector<Case> cases = {
        {std::nullopt, VideoCodec::hevc},
        {Names{}, VideoCodec::h264},
        {Names{"h264"}, VideoCodec::h264},
        {Names{"HEVC"}, VideoCodec::h264},
        {Names{"h264", "hevc"}, VideoCodec::hevc},
        {Names{"av1", "hevc "}, VideoCodec::h264},
    };
    for (const auto& c : cases) {
        DeviceInfo info;
        info.decoders = c.decoders;
        EXPECT_EQ(VideoCodec::choose(info), c.codec);
    }
}

TEST(ControlRecordsTest, enumerationsAndTheirWireForms) {
    for (int b = 0; b < 256; ++b) {
        auto kind = FrameKind::from(static_cast<std::uint8_t>(b));
        EXPECT_EQ(kind.has_value(), b >= 1 && b <= 4) << b;
        if (kind) {
            EXPECT_EQ(kind->byte(), b);
        }
    }
    EXPECT_EQ(FrameKind::from(1), FrameKind::control);
    EXPECT_EQ(FrameKind::from(4), FrameKind::handshake);
    EXPECT_EQ(FrameKind(FrameKind::video).byte(), 2);
    EXPECT_EQ(FrameKind(FrameKind::audio).byte(), 3);

    EXPECT_EQ(toString(VideoCodec::hevc), "hevc");
    EXPECT_EQ(toString(VideoCodec::h264), "h264");
    EXPECT_EQ(VideoCodec::from("h264"), VideoCodec::h264);
    EXPECT_FALSE(VideoCodec::from("H264"));
    EXPECT_EQ(toString(Intent::pull), "pull");
    EXPECT_EQ(Intent::from("push"), Intent::push);
    EXPECT_FALSE(Intent::from("pushed"));

    std::unordered_set<VideoCodec> codecs = {VideoCodec::hevc, VideoCodec::h264, VideoCodec::hevc};
    EXPECT_EQ(codecs.size(), 2u);
}
