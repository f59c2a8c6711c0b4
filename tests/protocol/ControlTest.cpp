#include "protocol/Control.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/JsonText.h"

using namespace quorvel;
using nlohmann::json;

namespace quorvel {
// Failures show messages as their JSON text.
void PrintTo(const Control& c, std::ostream* os) {
    *os << c.encode().value_or("<not encodable>");
}
}  // namespace quorvel

namespace {

using Expected = std::variant<Control, std::string>;  // a message, or the error's description

std::string describe(const Control::Decoded& d) {
    if (auto* c = std::get_if<Control>(&d)) return "message " + c->encode().value_or("?");
    return "error \"" + std::get<Control::DecodingError>(d).description + "\"";
}

void expectDecodes(std::string_view text, const Expected& expected) {
    auto decoded = Control::decode(text);
    if (auto* message = std::get_if<Control>(&expected)) {
        auto* got = std::get_if<Control>(&decoded);
        ASSERT_NE(got, nullptr) << text << " gave " << describe(decoded);
        EXPECT_EQ(*got, *message) << text;
    } else {
        auto* got = std::get_if<Control::DecodingError>(&decoded);
        ASSERT_NE(got, nullptr) << text << " gave " << describe(decoded);
        EXPECT_EQ(got->description, std::get<std::string>(expected)) << text;
    }
}

// A DeviceInfo object's members as the sender writes them, with one left out
// and further ones added.
std::string infoMembers(std::string_view without = "", std::string_view extra = "") {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"id", R"("6F1C")"},          {"name", R"("Studio")"},     {"model", R"("Mac14,3")"},
        {"modelName", R"("Mac mini")"}, {"panelWidth", "2560"},      {"panelHeight", "1440"},
        {"panelWidthMM", "597.0"},      {"panelHeightMM", "336"},    {"appVersion", R"x("2.1 (7)")x"}};
    std::string out;
    for (const auto& [name, value] : members) {
        if (name == without) continue;
        if (!out.empty()) out += ',';
        out += '"' + name + "\":" + value;
    }
    if (!extra.empty()) out += std::string(",") + std::string(extra);
    return out;
}

std::string hello(std::string_view info, std::string_view intent = R"("push")") {
    return std::string(R"({"hello":{"info":{)") + std::string(info) + R"(},"intent":)" +
           std::string(intent) + R"(,"known":true}})";
}

DeviceInfo senderInfo() {
    DeviceInfo d;
    d.id = "6F1C";
    d.name = "Studio";
    d.model = "Mac14,3";
    d.modelName = "Mac mini";
    d.panelWidth = 2560;
    d.panelHeight = 1440;
    d.panelWidthMM = 597;
    d.panelHeightMM = 336;
    d.appVersion = "2.1 (7)";
    return d;
}

Control helloOf(DeviceInfo info, Intent intent = Intent::push) {
    return Control::Hello{std::move(info), intent, true};
}

Control key(std::uint16_t code) { return Control::Input{InputEvent::Key{code, true, 0}}; }

std::string keyText(std::string_view code) {
    return std::string(R"({"input":{"_0":{"key":{"code":)") + std::string(code) +
           R"(,"down":true,"flags":0}}}})";
}

const std::string oneKey = "Invalid number of keys found, expected one.";

}  // namespace

TEST(ControlTest, envelopeOfOneCaseMemberWithAnObjectInside) {
    struct Case {
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {R"({"bye":{}})", Control::Bye{}},
        {R"({"bye":null})", "bye: expected an object"},
        {R"({"bye":true})", "bye: expected an object"},
        {R"({"bye":[]})", "bye: expected an object"},
        // Members that name no case are ignored, as are extra inner members.
        {R"({"ping":{"_0":12.5},"sentAt":3})", Control::Ping{12.5}},
        {R"({"note":"x","ping":{"_0":2,"unit":"s"}})", Control::Ping{2}},
        {R"({"ping":{"_0":1},"pong":{"_0":1}})", oneKey},
        {R"({})", oneKey},
        {R"({"Ping":{"_0":1}})", oneKey},
        {R"(["bye"])", "expected an object"},
        {R"("bye")", "expected an object"},
        {R"({"bye":{})", "not a JSON text"},
        {"", "not a JSON text"},
        {"{\"reject\":{\"reason\":\"\xff\"}}", "not a JSON text"},
        // Any layout of valid JSON reads.
        {" {\n\t\"pairConfirm\" : { } }\r\n", Control::PairConfirm{}},
        {R"({"reject":{"reason":"Nicht \u00fcber \"Quorvel\""}})",
         Control::Reject{"Nicht über \"Quorvel\""}},
        {R"({"ping":{}})", "ping._0: missing"},
        {R"({"ping":{"_0":"1"}})", "ping._0: expected a number"},
        {R"({"ping":{"_0":null}})", "ping._0: expected a number"},
        {R"({"pauseVideo":{"_0":1}})", "pauseVideo._0: expected a bool"},
        {R"({"controlMode":{}})", "controlMode.forwarding: missing"},
        {R"({"diagnostics":{"log":"","crashes":"none"}})", "diagnostics.crashes: expected an array"},
        {R"({"diagnostics":{"log":"","crashes":["a",2]}})",
         "diagnostics.crashes: expected an array of strings"},
        {R"({"streamConfig":{"_0":{"width":1920,"height":1080,"fps":60}}})",
         "streamConfig._0.tenBit: missing"},
        {R"({"streamConfig":{"_0":{"width":1920,"height":1080,"tenBit":false,"fps":59.94}}})",
         "streamConfig._0.fps: expected an integer"},
        {R"({"input":{"_0":{"mouseMove":{"x":0.5,"y":0.25}}}})",
         Control::Input{InputEvent::MouseMove{0.5, 0.25}}},
        {R"({"input":{"_0":{"mouseMove":{"x":1,"y":0},"flags":{"code":1,"flags":2}}}})",
         "input._0: " + oneKey},
        {R"({"input":{"_0":{"wheel":{}}}})", "input._0: " + oneKey},
        {R"({"input":{"_0":{"scroll":{"dx":1,"dy":2,"continuous":true,"phase":1}}}})",
         "input._0.scroll.momentum: missing"},
    };
    for (const auto& c : cases) expectDecodes(c.text, c.expected);
}

TEST(ControlTest, helloTakesAbsentOrNullOptionalsAndRequiresEverythingElse) {
    DeviceInfo plain = senderInfo();
    DeviceInfo listed = senderInfo();
    listed.decoders = std::vector<std::string>{"hevc", "av1"};  // entries are free strings
    listed.receiverOnly = false;
    struct Case {
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {hello(infoMembers()), helloOf(plain)},
        {hello(infoMembers("", R"("decoders":null,"receiverOnly":null)")), helloOf(plain)},
        {hello(infoMembers("", R"("decoders":["hevc","av1"],"receiverOnly":false,"gpu":"x")")),
         helloOf(listed)},
        {hello(infoMembers(), R"("pull")"), helloOf(plain, Intent::pull)},
        {hello(infoMembers("panelWidthMM")), "hello.info.panelWidthMM: missing"},
        {hello(infoMembers("id")), "hello.info.id: missing"},
        {hello(infoMembers("", R"("decoders":"hevc")")), "hello.info.decoders: expected an array"},
        {hello(infoMembers("", R"("decoders":["hevc",null])")),
         "hello.info.decoders: expected an array of strings"},
        {hello(infoMembers("", R"("receiverOnly":1)")), "hello.info.receiverOnly: expected a bool"},
        {hello(infoMembers("name", R"("name":7)")), "hello.info.name: expected a string"},
        {hello(infoMembers("panelWidth", R"("panelWidth":2560.5)")),
         "hello.info.panelWidth: expected an integer"},
        {hello(infoMembers(), R"("Push")"), "hello.intent: unknown intent"},
        {hello(infoMembers(), R"("")"), "hello.intent: unknown intent"},
        {hello(infoMembers(), "0"), "hello.intent: expected a string"},
        {R"({"hello":{"info":{}}})", "hello.info.id: missing"},
    };
    for (const auto& c : cases) expectDecodes(c.text, c.expected);
}

// Each number must fit the field it lands in; integer fields take whole
// numbers in any spelling.
TEST(ControlTest, numbersAreCheckedAgainstTheirFieldsRange) {
    auto button = [](std::int64_t b) {
        return Control::Input{InputEvent::MouseButton{b, true, 0.5, 0.5, 1}};
    };
    auto buttonText = [](std::string_view b) {
        return std::string(R"({"input":{"_0":{"mouseButton":{"button":)") + std::string(b) +
               R"(,"down":true,"x":0.5,"y":0.5,"clicks":1}}}})";
    };
    auto flagsText = [](std::string_view f) {
        return std::string(R"({"input":{"_0":{"flags":{"code":56,"flags":)") + std::string(f) +
               "}}}}";
    };
    auto flags = [](std::uint64_t f) { return Control::Input{InputEvent::Flags{56, f}}; };
    auto brightnessText = [](std::string_view v) {
        return std::string(R"({"setBrightness":{"_0":)") + std::string(v) + "}}";
    };
    const std::string codeRange = "input._0.key.code: number out of range";
    const std::string notInteger = "input._0.key.code: expected an integer";
    const std::string brightnessRange = "setBrightness._0: number out of range";
    struct Case {
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {keyText("0"), key(0)},
        {keyText("65535"), key(65535)},
        {keyText("65536"), codeRange},
        {keyText("-1"), codeRange},
        {keyText("1.0"), key(1)},
        {keyText("1e3"), key(1000)},
        {keyText("-0.0"), key(0)},
        {keyText("1.5"), notInteger},
        {keyText("65536.0"), codeRange},
        {keyText("true"), notInteger},
        {keyText(R"("12")"), notInteger},
        {flagsText("18446744073709551615"), flags(std::numeric_limits<std::uint64_t>::max())},
        {flagsText("18446744073709551616"), "input._0.flags.flags: number out of range"},
        {flagsText("-1"), "input._0.flags.flags: number out of range"},
        {buttonText("-9223372036854775808"), button(std::numeric_limits<std::int64_t>::min())},
        {buttonText("9223372036854775807"), button(std::numeric_limits<std::int64_t>::max())},
        {buttonText("9223372036854775808"), "input._0.mouseButton.button: number out of range"},
        {buttonText("-9223372036854775809"), "input._0.mouseButton.button: number out of range"},
        {buttonText("1e19"), "input._0.mouseButton.button: number out of range"},
        {brightnessText("0.5"), Control::SetBrightness{0.5f}},
        {brightnessText("1"), Control::SetBrightness{1.0f}},
        {brightnessText("3.4028235e38"), Control::SetBrightness{FLT_MAX}},
        {brightnessText("-3.4028235e38"), Control::SetBrightness{-FLT_MAX}},
        {brightnessText("1e39"), brightnessRange},
        {brightnessText("-1e39"), brightnessRange},
        {brightnessText("1e400"), "not a JSON text"},  // beyond double: not even read
        {R"({"ping":{"_0":1.7976931348623157e308}})", Control::Ping{DBL_MAX}},
        {R"({"ping":{"_0":18446744073709551615}})", Control::Ping{18446744073709551615.0}},
    };
    for (const auto& c : cases) expectDecodes(c.text, c.expected);
}

TEST(ControlTest, bytesArePaddedBase64) {
    auto nonce = [](std::string_view b64) {
        return std::string(R"({"pairNonce":{"_0":")") + std::string(b64) + "\"}}";
    };
    const std::string invalid = "pairNonce._0: invalid Base64";
    struct Case {
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {nonce(""), Control::PairNonce{}},
        {nonce("AA=="), Control::PairNonce{{0}}},
        {nonce("/+8="), Control::PairNonce{{0xFF, 0xEF}}},
        {nonce("AA"), invalid},
        {nonce("AA="), invalid},
        {nonce("AAA=A"), invalid},
        {nonce("AA==AA=="), invalid},
        {nonce("_-8="), invalid},
        {nonce("AA==\\n"), invalid},
        {R"({"pairNonce":{"_0":[0,1]}})", "pairNonce._0: expected a Base64 string"},
        {R"({"cursor":{"png":"iVBO","hotX":0,"hotY":0,"width":1,"height":1}})",
         "cursor.displayWidth: missing"},
    };
    for (const auto& c : cases) expectDecodes(c.text, c.expected);
}

TEST(ControlTest, writesTheSendersShape) {
    EXPECT_EQ(Control(Control::Ping{12.5}).encode(), R"({"ping":{"_0":12.5}})");
    EXPECT_EQ(Control(Control::Bye{}).encode(), R"({"bye":{}})");
    EXPECT_EQ(Control(Control::Input{InputEvent::MouseMove{0.5, 0.25}}).encode(),
              R"({"input":{"_0":{"mouseMove":{"x":0.5,"y":0.25}}}})");

    Bytes nonce(32, 0xA5);
    auto text = Control(Control::PairNonce{nonce}).encode();
    ASSERT_TRUE(text);
    std::string b64 = json::parse(*text)["pairNonce"]["_0"];
    EXPECT_EQ(b64.size(), 44u);
    EXPECT_EQ(b64.back(), '=');

    DeviceInfo info = senderInfo();
    json accept = json::parse(*Control(Control::Accept{info, 0.5f, 0.25f}).encode());
    EXPECT_EQ(accept, json::parse(R"({"accept":{"info":{)" + infoMembers() +
                                  R"(},"brightness":0.5,"volume":0.25}})"));
    EXPECT_FALSE(accept["accept"]["info"].contains("decoders"));  // absent, not null
    EXPECT_FALSE(accept["accept"]["info"].contains("receiverOnly"));

    info.decoders = std::vector<std::string>{};
    info.receiverOnly = true;
    json withLists = json::parse(*Control(Control::Accept{info, 0, 0}).encode());
    EXPECT_EQ(withLists["accept"]["info"]["decoders"], json::array());
    EXPECT_EQ(withLists["accept"]["info"]["receiverOnly"], true);
}

TEST(ControlTest, everyCaseSurvivesARoundTrip) {
    DeviceInfo full = senderInfo();
    full.name = "Büro – Ünal's \"iMac\" 🖥";
    full.decoders = std::vector<std::string>{"hevc", "h264"};
    full.receiverOnly = true;
    full.panelWidthMM = 596.7;
    Bytes png = {0x89, 'P', 'N', 'G', 0, 0xFF, 0x10};
    const std::vector<Control> all = {
        Control::Hello{full, Intent::pull, false},
        Control::PairStart{Bytes(32, 0x11)},
        Control::PairNonce{Bytes(32, 0xFE)},
        Control::PairReveal{Bytes{1, 2, 3, 4, 5}},
        Control::PairConfirm{},
        Control::Accept{senderInfo(), 0.1f, 1.0f},
        Control::Reject{"„Werkbank“ zeigt gerade einen anderen Mac."},
        Control::StreamConfig{{3840, 2160, true, 120}},
        Control::RequestKeyframe{},
        Control::PauseVideo{true},
        Control::Ping{0.1},
        Control::Pong{-1e-300},
        Control::FrameShown{123456.789012345},
        Control::ReceiverStats{59.94},
        Control::SetBrightness{0.7f},
        Control::SetVolume{FLT_MIN},
        Control::RemoteLevels{0.3f, 0.0f},
        Control::Input{InputEvent::Key{0x24, true, 0x180000}},
        Control::ControlMode{true},
        Control::SleepDisplay{},
        Control::WakeDisplay{},
        Control::RequestDiagnostics{},
        Control::Diagnostics{"10:00:00.000 Start\n", {"a.crash", "b.ips"}},
        Control::CursorPos{0.0, 1.0, true},
        Control::Cursor{png, 3.5, 4, 32, 32, 2560},
        Control::UserStop{},
        Control::Bye{},
        // and every input event
        Control::Input{InputEvent::Flags{56, std::numeric_limits<std::uint64_t>::max()}},
        Control::Input{InputEvent::MouseMove{1.0 / 3, 2.0 / 3}},
        Control::Input{InputEvent::MouseButton{std::numeric_limits<std::int64_t>::min(), false,
                                               0.25, 0.75, 2}},
        Control::Input{InputEvent::Scroll{-0.5, 12, true, 4, 1}},
    };
    std::set<std::size_t> cases;
    for (const auto& message : all) {
        cases.insert(message.message.index());
        auto text = message.encode();
        ASSERT_TRUE(text) << "index " << message.message.index();
        auto back = Control::decode(*text);
        ASSERT_TRUE(std::holds_alternative<Control>(back)) << *text << ": " << describe(back);
        EXPECT_EQ(std::get<Control>(back), message) << *text;
    }
    EXPECT_EQ(cases.size(), std::variant_size_v<Control::Message>);
}

TEST(ControlTest, numbersJsonCannotCarryAreNotWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    DeviceInfo info = senderInfo();
    info.panelHeightMM = inf;
    const std::vector<Control> refused = {
        Control::Ping{nan},
        Control::FrameShown{-inf},
        Control::SetVolume{std::numeric_limits<float>::infinity()},
        Control::RemoteLevels{0.5f, std::numeric_limits<float>::quiet_NaN()},
        Control::Input{InputEvent::MouseMove{0.5, nan}},
        Control::Cursor{{}, 0, 0, 0, 0, inf},
        Control::Accept{info, 0.5f, 0.5f},
    };
    for (const auto& message : refused)
        EXPECT_FALSE(message.encode()) << "index " << message.message.index();
}

TEST(ControlTest, brokenUtf8InOurOwnTextsIsReplacedNotFatal) {
    auto text = Control(Control::Diagnostics{"ok \xC3 end", {"\xFF.crash"}}).encode();
    ASSERT_TRUE(text);
    expectDecodes(*text, Control::Diagnostics{"ok \uFFFD end", {"\uFFFD.crash"}});
}

TEST(ControlTest, nestingIsLimitedToWhatMessagesCouldUse) {
    auto nested = [](std::size_t depth) {
        return R"({"junk":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"bye":{}})";
    };
    // The outer object is one level: 63 more in an ignored member still decode.
    expectDecodes(nested(JsonText::maxDepth - 1), Control::Bye{});
    // Deeper is refused before parsing: 200 000 levels of brackets would take
    // gigabytes as values. Brackets inside strings do not count.
    expectDecodes(nested(JsonText::maxDepth), "nested too deeply");
    expectDecodes(nested(200000), "nested too deeply");
    expectDecodes(std::string(200000, '['), "nested too deeply");
    expectDecodes(R"({"junk":")" + std::string(1000, '[') + R"(","bye":{}})", Control::Bye{});
}

TEST(ControlTest, decodesFromBytes) {
    std::string text = R"({"userStop":{}})";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto decoded = Control::decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(std::holds_alternative<Control>(decoded));
    EXPECT_TRUE(std::get<Control>(decoded).is<Control::UserStop>());
}
