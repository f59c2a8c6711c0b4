/*
 * Pins down the bytes of a TXT record in both directions: Discovery::txtData turns a map into wire
 * form and TxtRecord::map turns wire form back. Small helpers build the expected bytes, and each
 * table row carries a text that a failure prints. The two tables aren't mirror images: writing
 * yields one exact form, while reading also accepts records that txtData would not write.
 */
#include "discovery/TxtRecord.h"

#include <gtest/gtest.h>

#include "discovery/Discovery.h"

using namespace quorvel;

namespace {

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Puts the length byte in front of the text, as on the wire. The length is cast to one byte, so a
// text may have at most 255 bytes; 256 would be written as 0.
Bytes entry(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.insert(out.begin(), static_cast<std::uint8_t>(text.size()));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct EncodeCase {
    const char* what;
    TxtMap txt;
    Bytes wire;
};

// The limit of 255 covers key, equals sign and value together: k= plus 253 bytes just fits. A cut
// may not split a character, so an entry can end short of the limit: after 253 bytes a four-byte
// character would reach 257, and the entry stays at 253.
TEST(TxtRecordTest, encodesSortedLengthPrefixedEntries) {
    const std::string v300 = std::string(300 - 2, 'x');  // "k=" + 298 bytes = 300
    const std::string exactly255 = std::string(253, 'y');
    const EncodeCase cases[] = {
        {"empty map is zero bytes", {}, {}},
        {"two keys in ascending order", {{"v", "1.0"}, {"id", "A"}},
         bytes({4, 'i', 'd', '=', 'A', 5, 'v', '=', '1', '.', '0'})},
        {"300-byte entry cut to its first 255", {{"k", v300}},
         concat({bytes({255, 'k', '='}), Bytes(253, 'x')})},
        {"255-byte entry kept whole", {{"k", exactly255}}, concat({bytes({255, 'k', '='}), Bytes(253, 'y')})},
        // "k=" + 252 bytes + "ö" (2 bytes) + more: byte 255 would be half of the ö.
        {"cut before a character that does not fit", {{"k", std::string(252, 'z') + "\xc3\xb6" + "zz"}},
         concat({bytes({254, 'k', '='}), Bytes(252, 'z')})},
        {"cut before a four-byte character", {{"k", std::string(251, 'z') + "\xf0\x9f\x96\xa5"}},
         concat({bytes({253, 'k', '='}), Bytes(251, 'z')})},
        {"cut after a character that ends at 255", {{"k", std::string(251, 'z') + "\xc3\xb6" + "zz"}},
         concat({bytes({255, 'k', '='}), Bytes(251, 'z'), bytes({0xc3, 0xb6})})},
        {"empty value keeps its equals sign", {{"name", ""}}, entry("name=")},
        {"UTF-8 counted in bytes", {{"name", "Jörg"}}, entry("name=J\xc3\xb6rg")},
        {"byte order, not case-insensitive", {{"b", "1"}, {"B", "2"}, {"a", "3"}},
         concat({entry("B=2"), entry("a=3"), entry("b=1")})},
    };
    for (const auto& c : cases) EXPECT_EQ(Discovery::txtData(c.txt), c.wire) << c.what;
}

// The expected bytes are in ascending key order, whatever order the map is written in here, so
// mname comes before model. Reading them back must give the same map, so nothing is lost on the
// way.
TEST(TxtRecordTest, advertisedRecordOfThisComputerHasAllThirteenKeys) {
    const TxtMap txt = {{"id", "4F1C"}, {"name", "Büro"}, {"model", "MacBookPro11,1"}, {"mname", "MacBook Pro"},
                        {"pw", "2560"}, {"ph", "1600"}, {"disp", "1"}, {"src", "0"}, {"busy", "0"},
                        {"sb", "0"}, {"ro", "1"}, {"v", "0.1"}, {"sec", "2"}};
    const Bytes wire = Discovery::txtData(txt);
    EXPECT_EQ(wire, concat({entry("busy=0"), entry("disp=1"), entry("id=4F1C"), entry("mname=MacBook Pro"),
                            entry("model=MacBookPro11,1"), entry("name=B\xc3\xbcro"), entry("ph=1600"),
                            entry("pw=2560"), entry("ro=1"), entry("sb=0"), entry("sec=2"), entry("src=0"),
                            entry("v=0.1")}));
    EXPECT_EQ(TxtRecord::map(wire), txt);
}

struct DecodeCase {
    const char* what;
    Bytes wire;
    TxtMap txt;
};

// A bad entry costs only itself, except for a wrong length: 9 is announced where 2 bytes are left,
// so no further entry can be found and reading stops with id=1 kept.
TEST(TxtRecordTest, readsOtherComputersRecordsLikeDnsSdClientsDo) {
    const DecodeCase cases[] = {
        {"nothing", {}, {}},
        {"the single empty string of an empty record", bytes({0}), {}},
        {"key without equals sign has an empty value", entry("flag"), {{"flag", ""}}},
        {"value may hold equals signs", entry("a=b=c"), {{"a", "b=c"}}},
        {"entry starting with equals is skipped", concat({entry("=x"), entry("id=1")}), {{"id", "1"}}},
        {"first of a repeated key counts", concat({entry("id=1"), entry("id=2")}), {{"id", "1"}}},
        {"length past the end ends the record", concat({entry("id=1"), bytes({9, 'v', '='})}), {{"id", "1"}}},
        {"empty entries between others", concat({bytes({0}), entry("a=1"), bytes({0})}), {{"a", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(TxtRecord::map(c.wire), c.txt) << c.what;
}

}  // namespace
