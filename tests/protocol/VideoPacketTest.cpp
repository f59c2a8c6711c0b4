/*
 * Pins the packet's wire layout from both directions: parsing is checked against hand-written
 * bytes, serializing against an expected byte string, and round trips join the two. A packet is an
 * 8-byte little-endian double, a flags byte, a count byte, that many parameter sets, each behind a
 * 4-byte little-endian length, and then data up to the end. The byte reader tests cover reads of
 * fixed width and of a given length, and what a refused read does to the position.
 */
#include "protocol/VideoPacket.h"

#include <gtest/gtest.h>

#include "protocol/ByteReader.h"

using namespace quorvel;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// As a double, 1.5 is 0x3FF8000000000000, so with the low byte first only the last two bytes, F8
// 3F, are not zero.
const Bytes time15 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};  // 1.5

// The timestamp must stay equal to time15, because the parse cases compare whole packets.
VideoPacket packet(bool keyframe, VideoCodec codec, std::vector<Bytes> sets = {}, Bytes data = {}) {
    VideoPacket p;
    p.timestamp = 1.5;
    p.keyframe = keyframe;
    p.codec = codec;
    p.parameterSets = std::move(sets);
    p.data = std::move(data);
    return p;
}

}  // namespace

TEST(VideoPacketTest, parsesCompletePacketsAndNothingElse) {
    struct Case {
        std::string what;
        Bytes bytes;
        std::optional<VideoPacket> expected;
    };
    // Flag bit 0 means keyframe and bit 1 selects h264 over hevc. So 0xFC, with both bits clear,
    // is a hevc packet that is no keyframe, while 0xFF is an h264 keyframe.
    const std::vector<Case> cases = {
        {"header only", concat({time15, {0x01, 0x00}}), packet(true, VideoCodec::hevc)},
        {"no count byte", concat({time15, {0x01}}), std::nullopt},
        {"timestamp only", time15, std::nullopt},
        {"short timestamp", {0x00, 0x00, 0x00}, std::nullopt},
        {"nothing", {}, std::nullopt},
        {"h264, not key", concat({time15, {0x02, 0x00}}), packet(false, VideoCodec::h264)},
        {"unknown flag bits ignored", concat({time15, {0xFF, 0x00, 0xAA}}),
         packet(true, VideoCodec::h264, {}, {0xAA})},
        {"hevc, not key, bits 2-7 set", concat({time15, {0xFC, 0x00}}),
         packet(false, VideoCodec::hevc)},
        {"one set, no data", concat({time15, {0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x67, 0x42}}),
         packet(true, VideoCodec::hevc, {{0x67, 0x42}})},
        {"empty set", concat({time15, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09}}),
         packet(false, VideoCodec::hevc, {{}}, {0x09})},
        {"second set runs past the end",
         concat({time15, {0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x40, 0x03, 0x00, 0x00, 0x00, 0x42,
                          0x01}}),
         std::nullopt},
        {"second length cut short", concat({time15, {0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x40, 0x03}}),
         std::nullopt},
        {"count larger than the sets", concat({time15, {0x01, 0x03}}), std::nullopt},
        {"length beyond 2^31", concat({time15, {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoPacket::parse(c.bytes), c.expected) << c.what;
    }
}

TEST(VideoPacketTest, serializesLittleEndianByteForByte) {
    VideoPacket p = packet(true, VideoCodec::h264, {{0xAB}, {0x01, 0x02}}, {0x00, 0x00, 0x00, 0x01, 0x65});
    // Flags 0x03 are keyframe (1) plus h264 (2), and 0x02 counts the sets. The data at the end
    // carries no length, as it simply fills the rest.
    Bytes expected = concat({time15,
                             {0x03, 0x02},
                             {0x01, 0x00, 0x00, 0x00, 0xAB},
                             {0x02, 0x00, 0x00, 0x00, 0x01, 0x02},
                             {0x00, 0x00, 0x00, 0x01, 0x65}});
    EXPECT_EQ(p.serialize(), expected);

    p.timestamp = -0.0;
    p.keyframe = false;
    p.codec = VideoCodec::hevc;
    p.parameterSets.clear();
    p.data.clear();
    // Negative zero has only its sign bit set, hence the 0x80 in the eighth byte. It compares
    // equal to 0.0, so only the bytes show that the sign was kept.
    EXPECT_EQ(p.serialize(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x00}));
}

TEST(VideoPacketTest, roundTripKeepsEveryField) {
    auto filled = [](std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        // The seeds give each set its own content, so sets mixed up on the way would be noticed.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
        return b;
    };
    VideoPacket p = packet(true, VideoCodec::hevc, {filled(24, 1), filled(12, 2), filled(4, 3)},
                           filled(1000, 4));
    p.timestamp = 12345.678;
    auto bytes = p.serialize();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 8u + 1 + 1 + (4 + 24) + (4 + 12) + (4 + 4) + 1000);
    EXPECT_EQ(VideoPacket::parse(*bytes), p);

    // 255 is the most a single count byte can express.
    VideoPacket most = packet(false, VideoCodec::h264, std::vector<Bytes>(255, Bytes{0x42}));
    auto mostBytes = most.serialize();
    ASSERT_TRUE(mostBytes);
    EXPECT_EQ(VideoPacket::parse(*mostBytes), most);
}

TEST(VideoPacketTest, refusesWhatTheCountByteCannotHold) {
    VideoPacket p = packet(true, VideoCodec::hevc, std::vector<Bytes>(256, Bytes{0x42}));
    // Cut down to one byte, 256 would become 0, and a parser would then take all the sets for
    // data.
    EXPECT_FALSE(p.serialize());
}

TEST(ByteReaderTest, readsLittleEndianAndStaysPutWhenShort) {
    const Bytes data = {0x01, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89,
                        0x67, 0x45, 0x23, 0x01, 0xAA, 0xBB};
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u32(), 0x12345678u);
    EXPECT_EQ(r.u64(), 0x0123456789ABCDEFu);
    EXPECT_EQ(r.pos(), 13);

    // Two bytes left: wider reads fail and leave the position where it was.
    EXPECT_FALSE(r.u32());
    EXPECT_FALSE(r.u64());
    EXPECT_FALSE(r.bytes(3));
    EXPECT_FALSE(r.bytes(-1));
    EXPECT_EQ(r.pos(), 13);

    // A read of zero bytes succeeds with an empty view, which is different from a refused read.
    auto none = r.bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto rest = r.rest();
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(r.pos(), 15);
    EXPECT_TRUE(r.rest().empty());
    EXPECT_FALSE(r.u8());
}

TEST(ByteReaderTest, bytesTakesExactlyWhatRemains) {
    const Bytes data = {1, 2, 3};
    ByteReader r(data);
    // The low 32 bits of 2^40 are all zero, so a count narrowed to 32 bits would pass as an empty
    // read.
    EXPECT_FALSE(r.bytes(std::int64_t(1) << 40));
    auto all = r.bytes(3);
    ASSERT_TRUE(all);
    EXPECT_EQ(Bytes(all->begin(), all->end()), data);
    EXPECT_EQ(r.pos(), 3);
}
