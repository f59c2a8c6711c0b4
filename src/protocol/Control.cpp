/*
 * Turns Control values into JSON text and back, and holds the lookups that go with them:
 * enumeration names, the kind of computer a model string suggests, and the trimming of a peer's
 * texts. Encoding builds a JSON tree with Writer, checks its failed flag and only then dumps it.
 * Decoding checks the nesting depth, parses, and lets Reader pick the case by its name and fill it
 * field by field. Both find a type's JSON form through its shapeOf overload, resolved at compile
 * time, so a new case needs a place in the header's variant and an overload here. A Writer or
 * Reader lives for one call, so messages share no state.
 */
#include "protocol/Control.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "base/JsonText.h"
#include "protocol/Base64.h"

namespace quorvel {

using nlohmann::json;

// ---- the enumerations ------------------------------------------------------

std::optional<Intent> Intent::from(std::string_view text) {
    // The match is exact and case-sensitive. Other text gives none, which Reader reports as
    // "unknown intent".
    if (text == "push") return Intent::push;
    if (text == "pull") return Intent::pull;
    return std::nullopt;
}

// Must stay the inverse of Intent::from, since Writer puts this text on the wire. Anything but
// push comes out as "pull", so a third value would need its own branch here.
std::string toString(Intent intent) { return intent == Intent::push ? "push" : "pull"; }

std::optional<VideoCodec> VideoCodec::from(std::string_view text) {
    if (text == "hevc") return VideoCodec::hevc;
    if (text == "h264") return VideoCodec::h264;
    return std::nullopt;
}

std::string toString(VideoCodec codec) { return codec == VideoCodec::hevc ? "hevc" : "h264"; }

VideoCodec VideoCodec::choose(const DeviceInfo& info) {
    // A peer that says nothing about its decoders is one from before the list
    // existed, and those all decode HEVC.
    if (!info.decoders) return hevc;
    // A list that is present but empty, or that spells the name differently, such as "HEVC", falls
    // through to h264. Only a missing list counts as HEVC.
    for (const auto& name : *info.decoders) {
        if (name == "hevc") return hevc;
    }
    return h264;
}

namespace {

// Calls fn for each Unicode scalar of text; bytes that are not UTF-8 are skipped.
template <class Fn>
void forEachScalar(std::string_view text, Fn fn) {
    // The length is passed along with the pointer, so the text needs no terminator and may contain
    // zero bytes.
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t scalar = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &scalar);
        // utf8proc_iterate returns a negative code for a broken sequence. Stepping one byte keeps
        // the loop moving and lets decoding pick up again at the next valid start byte. fn is not
        // called for the dropped byte.
        if (n <= 0) n = 1;  // not UTF-8: drop the byte
        else if (!fn(scalar)) return;
        p += n;
        left -= n;
    }
}

// A scalar takes at most four bytes in UTF-8, which is the size of the buffer. The return value of
// utf8proc_encode_char is the number of bytes it wrote, so only those are appended.
void appendScalar(std::string& out, utf8proc_int32_t scalar) {
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf),
               static_cast<std::size_t>(utf8proc_encode_char(scalar, buf)));
}

// Full lower-casing: utf8proc maps one scalar to one, which is the whole story
// except for U+0130 (capital I with dot), which lower-cases to two.
std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachScalar(text, [&](utf8proc_int32_t scalar) {
        if (scalar == 0x130) {
            appendScalar(out, 'i');
            // U+0307 is the combining dot above, the second half of the two-scalar lower-case
            // form.
            appendScalar(out, 0x307);
        } else {
            appendScalar(out, utf8proc_tolower(scalar));
        }
        return true;
    });
    return out;
}

}  // namespace

// The tests run from specific to general, because the last prefix "mac" also matches the longer
// names before it. "Mac14,13" is caught as macstudio, while "Mac14,3" passes all the earlier tests
// and ends as macbook. "MacBookPro18,3" already stops at "macbook". A model that matches nothing,
// including an empty one, keeps the initial value other.
DeviceKind::DeviceKind(std::string_view model) : value_(other) {
    std::string m = lowercased(model);
    auto starts = [&](std::string_view prefix) { return m.starts_with(prefix); };
    if (starts("imac")) value_ = imac;
    else if (starts("macbook")) value_ = macbook;
    else if (starts("macmini")) value_ = macmini;
    else if (starts("mac13") || starts("mac14,13") || starts("mac14,14") ||
             m.find("studio") != std::string::npos)
        value_ = macstudio;
    else if (starts("macpro")) value_ = macpro;
    // The newer identifiers ("Mac14,3", "Mac15,7") not caught above are portables.
    else if (starts("mac")) value_ = macbook;
}

// There is no default label, so a compiler that checks switches can point out a newly added kind.
// The value other leaves the switch and gets the generic name below it.
std::string DeviceKind::title() const {
    switch (value_) {
        case imac: return "iMac";
        case macbook: return "MacBook";
        case macmini: return "Mac mini";
        case macstudio: return "Mac Studio";
        case macpro: return "Mac Pro";
        case other: break;
    }
    return "Mac";
}

std::string DeviceKind::symbol() const {
    switch (value_) {
        case imac: return "desktopcomputer";
        case macbook: return "laptopcomputer";
        case macmini: return "macmini";
        case macstudio: return "macstudio";
        case macpro: return "macpro.gen3";
        case other: break;
    }
    return "display";
}

// ---- DeviceInfo.cleaned ----------------------------------------------------

namespace {

// The category test covers control characters (Cc) and format characters (Cf), such as the marks
// that change text direction. U+2028 and U+2029 have separator categories of their own, so they
// need the explicit test. Cf also contains the zero-width joiner U+200D, so an emoji built with
// joiners comes apart into its single pictures.
bool isDropped(utf8proc_int32_t scalar) {
    auto category = utf8proc_category(scalar);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) return true;
    bool newline = (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
                   scalar == 0x2029;
    return newline;
}

// A peer's name ends up in labels and log lines: no control characters that
// could reorder, hide or break them, and no unbounded length.
std::string cleanedText(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    forEachScalar(text, [&](utf8proc_int32_t scalar) {
        // Checked before appending, so a limit of 0 gives an empty text. Only kept scalars count:
        // with limit 3, "a\nbcd" becomes "abc". The limit is in scalars, so 60 of them can take up
        // to 240 bytes.
        if (kept == limit) return false;
        if (!isDropped(scalar)) {
            appendScalar(out, scalar);
            ++kept;
        }
        return true;
    });
    return out;
}

}  // namespace

// Starts from a full copy, so the numbers, decoders and receiverOnly carry over as they are, and
// only the five texts assigned below are rewritten.
DeviceInfo DeviceInfo::cleaned() const {
    DeviceInfo copy = *this;
    copy.id = cleanedText(id, maxID);
    copy.name = cleanedText(name, maxName);
    copy.model = cleanedText(model, maxModel);
    copy.modelName = cleanedText(modelName, maxModelName);
    copy.appVersion = cleanedText(appVersion, maxAppVersion);
    return copy;
}

// ---- JSON shape ------------------------------------------------------------
//
// Every record and every case is described once by its JSON name and its
// members; the writer and the reader below walk these descriptions, so the two
// directions cannot disagree.

namespace {

// Pairs a JSON member name with a pointer to the struct member that holds it. Writer reads through
// the pointer and Reader assigns through it. The name is a view, so it must refer to text that
// outlives the descriptor; the literals used below do.
template <class Owner, class Member>
struct Field {
    std::string_view name;
    Member Owner::*member;
};

template <class... Fields>
struct Shape {
    std::string_view name;  // the case name; empty for records
    std::tuple<Fields...> fields;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
    return {name, member};
}

// Deduces the field types, so each shapeOf can return auto. With no fields the tuple is empty,
// which describes a case without values.
template <class... Fields>
constexpr Shape<Fields...> shape(std::string_view name, Fields... fields) {
    return {name, {fields...}};
}

// An empty tag that carries a type. It lets overload resolution choose a shapeOf for T without
// needing a T object, and keeps the call usable in constant expressions.
template <class T>
using Of = std::type_identity<T>;

using C = Control;
using E = InputEvent;

constexpr auto shapeOf(Of<DeviceInfo>) {
    using D = DeviceInfo;
    // The strings are the wire names: renaming a C++ member is harmless, changing a string breaks
    // exchange with the peer. The order here decides which field Reader checks first, not the
    // order in the output, because nlohmann::json keeps object members sorted by key.
    return shape("", field("id", &D::id), field("name", &D::name), field("model", &D::model),
                 field("modelName", &D::modelName), field("panelWidth", &D::panelWidth),
                 field("panelHeight", &D::panelHeight), field("panelWidthMM", &D::panelWidthMM),
                 field("panelHeightMM", &D::panelHeightMM), field("appVersion", &D::appVersion),
                 field("decoders", &D::decoders), field("receiverOnly", &D::receiverOnly));
}
constexpr auto shapeOf(Of<StreamConfig>) {
    using S = StreamConfig;
    return shape("", field("width", &S::width), field("height", &S::height),
                 field("tenBit", &S::tenBit), field("fps", &S::fps));
}

constexpr auto shapeOf(Of<E::Key>) {
    return shape("key", field("code", &E::Key::code), field("down", &E::Key::down),
                 field("flags", &E::Key::flags));
}
constexpr auto shapeOf(Of<E::Flags>) {
    return shape("flags", field("code", &E::Flags::code), field("flags", &E::Flags::flags));
}
constexpr auto shapeOf(Of<E::MouseMove>) {
    return shape("mouseMove", field("x", &E::MouseMove::x), field("y", &E::MouseMove::y));
}
constexpr auto shapeOf(Of<E::MouseButton>) {
    using B = E::MouseButton;
    return shape("mouseButton", field("button", &B::button), field("down", &B::down),
                 field("x", &B::x), field("y", &B::y), field("clicks", &B::clicks));
}
constexpr auto shapeOf(Of<E::Scroll>) {
    using S = E::Scroll;
    return shape("scroll", field("dx", &S::dx), field("dy", &S::dy),
                 field("continuous", &S::continuous), field("phase", &S::phase),
                 field("momentum", &S::momentum));
}

constexpr auto shapeOf(Of<C::Hello>) {
    return shape("hello", field("info", &C::Hello::info), field("intent", &C::Hello::intent),
                 field("known", &C::Hello::known));
}
constexpr auto shapeOf(Of<C::PairStart>) {
    return shape("pairStart", field("commit", &C::PairStart::commit));
}
constexpr auto shapeOf(Of<C::PairNonce>) {
    return shape("pairNonce", field("_0", &C::PairNonce::value));
}
constexpr auto shapeOf(Of<C::PairReveal>) {
    return shape("pairReveal", field("_0", &C::PairReveal::value));
}
constexpr auto shapeOf(Of<C::PairConfirm>) { return shape("pairConfirm"); }
constexpr auto shapeOf(Of<C::Accept>) {
    return shape("accept", field("info", &C::Accept::info),
                 field("brightness", &C::Accept::brightness), field("volume", &C::Accept::volume));
}
constexpr auto shapeOf(Of<C::Reject>) {
    return shape("reject", field("reason", &C::Reject::reason));
}
// The case wraps the record of the same name, so the text nests twice:
// {"streamConfig":{"_0":{"fps":60,...}}}. The outer object comes from this overload and the inner
// one from the overload for the record.
constexpr auto shapeOf(Of<C::StreamConfig>) {
    return shape("streamConfig", field("_0", &C::StreamConfig::value));
}
constexpr auto shapeOf(Of<C::RequestKeyframe>) { return shape("requestKeyframe"); }
constexpr auto shapeOf(Of<C::PauseVideo>) {
    return shape("pauseVideo", field("_0", &C::PauseVideo::value));
}
constexpr auto shapeOf(Of<C::Ping>) { return shape("ping", field("_0", &C::Ping::value)); }
constexpr auto shapeOf(Of<C::Pong>) { return shape("pong", field("_0", &C::Pong::value)); }
constexpr auto shapeOf(Of<C::FrameShown>) {
    return shape("frameShown", field("_0", &C::FrameShown::value));
}
constexpr auto shapeOf(Of<C::ReceiverStats>) {
    return shape("receiverStats", field("fps", &C::ReceiverStats::fps));
}
constexpr auto shapeOf(Of<C::SetBrightness>) {
    return shape("setBrightness", field("_0", &C::SetBrightness::value));
}
constexpr auto shapeOf(Of<C::SetVolume>) {
    return shape("setVolume", field("_0", &C::SetVolume::value));
}
constexpr auto shapeOf(Of<C::RemoteLevels>) {
    return shape("remoteLevels", field("brightness", &C::RemoteLevels::brightness),
                 field("volume", &C::RemoteLevels::volume));
}
// The value is itself a choice between cases, so one named object sits inside another:
// {"input":{"_0":{"mouseMove":{"x":1.0,"y":2.0}}}}.
constexpr auto shapeOf(Of<C::Input>) { return shape("input", field("_0", &C::Input::value)); }
constexpr auto shapeOf(Of<C::ControlMode>) {
    return shape("controlMode", field("forwarding", &C::ControlMode::forwarding));
}
constexpr auto shapeOf(Of<C::SleepDisplay>) { return shape("sleepDisplay"); }
constexpr auto shapeOf(Of<C::WakeDisplay>) { return shape("wakeDisplay"); }
constexpr auto shapeOf(Of<C::RequestDiagnostics>) { return shape("requestDiagnostics"); }
constexpr auto shapeOf(Of<C::Diagnostics>) {
    return shape("diagnostics", field("log", &C::Diagnostics::log),
                 field("crashes", &C::Diagnostics::crashes));
}
constexpr auto shapeOf(Of<C::CursorPos>) {
    return shape("cursorPos", field("x", &C::CursorPos::x), field("y", &C::CursorPos::y),
                 field("visible", &C::CursorPos::visible));
}
constexpr auto shapeOf(Of<C::Cursor>) {
    using K = C::Cursor;
    return shape("cursor", field("png", &K::png), field("hotX", &K::hotX),
                 field("hotY", &K::hotY), field("width", &K::width), field("height", &K::height),
                 field("displayWidth", &K::displayWidth));
}
constexpr auto shapeOf(Of<C::UserStop>) { return shape("userStop"); }
constexpr auto shapeOf(Of<C::Bye>) { return shape("bye"); }

// True for the types with a shapeOf overload above. It selects the generic write and read for
// them, while Intent, InputEvent and the plain types use their own overloads. New shapeOf
// overloads belong above this line, where lookup from the template finds them.
template <class T>
concept HasShape = requires { shapeOf(Of<T>{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view caseName() {
    return shapeOf(Of<T>{}).name;
}

// ---- writing ---------------------------------------------------------------

class Writer {
public:
    bool failed = false;  // set once a number was met that JSON cannot carry

    json write(bool v) { return v; }
    json write(std::uint16_t v) { return v; }
    json write(std::int64_t v) { return v; }
    json write(std::uint64_t v) { return v; }
    // A number that is not finite only raises the flag, and writing goes on. The flag must be
    // checked before the tree is used, because nlohmann dumps such a number as null instead of
    // failing.
    json write(double v) {
        if (!std::isfinite(v)) failed = true;
        return v;
    }
    // Widening to double is exact and shares the finiteness check. 0.1f is written as
    // 0.10000000149011612, which reads back as the same float.
    json write(float v) { return write(static_cast<double>(v)); }
    json write(const std::string& v) { return v; }
    json write(const Bytes& v) { return Base64::encode(v); }
    json write(const std::vector<std::string>& v) { return v; }
    json write(Intent v) { return toString(v); }
    json write(const InputEvent& v) { return oneOf(v.event); }
    json write(const Control& v) { return oneOf(v.message); }

    // A case struct also converts implicitly to Control or InputEvent, but this template is the
    // exact match and wins. That is what keeps the write(c) call in oneOf from going round in
    // circles.
    template <HasShape T>
    json write(const T& v) {
        // Starting from an object rather than a default json matters for cases without fields:
        // they come out as {} and not as null, which Reader would refuse.
        json out = json::object();
        std::apply([&](const auto&... f) { (put(out, f.name, v.*f.member), ...); },
                   shapeOf(Of<T>{}).fields);
        return out;
    }

private:
    template <class T>
    void put(json& out, std::string_view name, const T& v) {
        if constexpr (IsOptional<T>::value) {
            if (v) out[std::string(name)] = write(*v);  // absent, never null
        } else {
            out[std::string(name)] = write(v);
        }
    }

    template <class Variant>
    json oneOf(const Variant& v) {
        return std::visit(
            [&](const auto& c) {
                using Case = std::remove_cvref_t<decltype(c)>;
                json out = json::object();
                out[std::string(caseName<Case>())] = write(c);
                return out;
            },
            v);
    }
};

// ---- reading ---------------------------------------------------------------

class Reader {
public:
    // "<path>: <problem>", or the bare problem at the top level.
    std::string error;

    bool read(const json& j, bool& out) {
        if (!j.is_boolean()) return fail("expected a bool");
        out = j.get<bool>();
        return true;
    }
    // The read overloads take their target by non-const reference, so the member's exact type
    // picks the overload. A member of a new type needs an overload or a shape of its own.
    bool read(const json& j, std::uint16_t& out) { return integer(j, out); }
    bool read(const json& j, std::int64_t& out) { return integer(j, out); }
    bool read(const json& j, std::uint64_t& out) { return integer(j, out); }
    bool read(const json& j, double& out) {
        if (!j.is_number()) return fail("expected a number");
        double d = j.get<double>();
        if (!std::isfinite(d)) return fail("number out of range");
        out = d;
        return true;
    }
    bool read(const json& j, float& out) {
        double d = 0;
        if (!read(j, d)) return false;
        // Anything that rounds to a finite float is taken, so the largest float
        // in its shortest spelling (3.4028235e38, a little above it) still is.
        constexpr double floatLimit = 0x1.ffffffp127;
        // The limit lies halfway between the largest float and 2^128. A value exactly on it would
        // round to even, which is infinity, so the comparison includes equality.
        if (std::fabs(d) >= floatLimit) return fail("number out of range");
        out = static_cast<float>(d);
        return true;
    }
    bool read(const json& j, std::string& out) {
        if (!j.is_string()) return fail("expected a string");
        out = j.get_ref<const json::string_t&>();
        return true;
    }
    bool read(const json& j, Bytes& out) {
        if (!j.is_string()) return fail("expected a Base64 string");
        auto bytes = Base64::decode(j.get_ref<const json::string_t&>());
        if (!bytes) return fail("invalid Base64");
        out = std::move(*bytes);
        return true;
    }
    bool read(const json& j, std::vector<std::string>& out) {
        if (!j.is_array()) return fail("expected an array");
        out.clear();
        for (const auto& item : j) {
            // No index goes on the path, so a bad item is reported against the whole array:
            // "diagnostics.crashes: expected an array of strings". Items read before it stay in
            // out, but the false result makes decode discard the message.
            if (!item.is_string()) return fail("expected an array of strings");
            out.push_back(item.get<std::string>());
        }
        return true;
    }
    bool read(const json& j, Intent& out) {
        if (!j.is_string()) return fail("expected a string");
        auto intent = Intent::from(j.get_ref<const json::string_t&>());
        if (!intent) return fail("unknown intent");
        out = *intent;
        return true;
    }
    bool read(const json& j, InputEvent& out) { return oneOf(j, out.event); }
    bool read(const json& j, Control::Message& out) { return oneOf(j, out); }

    template <HasShape T>
    bool read(const json& j, T& out) {
        if (!j.is_object()) return fail("expected an object");
        // The fold stops at the first field that fails, so error keeps describing that one. With
        // no fields it yields true, which accepts {"bye":{}}. Members the shape does not name are
        // not looked at, so a peer may send additional ones.
        return std::apply([&](const auto&... f) { return (take(j, f.name, out.*f.member) && ...); },
                          shapeOf(Of<T>{}).fields);
    }

private:
    // Names of the case and fields being read, outermost first. Each push in take and
    // readAlternative is matched by a pop before returning. The views point at the literals in the
    // shapes.
    std::vector<std::string_view> path_;

    // Builds the text from the path as it stands, so it has to be called before the current name
    // is popped. A missing panel width in a hello gives "hello.info.panelWidth: missing". It
    // returns false so that callers can return its result directly.
    bool fail(std::string_view problem) {
        error.clear();
        for (auto part : path_) {
            if (!error.empty()) error += '.';
            error += part;
        }
        if (!error.empty()) error += ": ";
        error += problem;
        return false;
    }

    template <class T>
    bool take(const json& object, std::string_view name, T& out) {
        auto it = object.find(name);
        path_.push_back(name);
        // The result is held rather than returned from the branches, so that the pop below runs on
        // success and on failure alike.
        bool ok;
        if constexpr (IsOptional<T>::value) {
            // Reading is more lenient than writing here: an explicit null counts as absent,
            // although Writer leaves such a member out.
            if (it == object.end() || it->is_null()) {
                out.reset();
                ok = true;
            } else {
                ok = read(*it, out.emplace());
            }
        } else {
            ok = it == object.end() ? fail("missing") : read(*it, out);
        }
        path_.pop_back();
        return ok;
    }

    // Integer fields take JSON integers in range and also numbers written with
    // a fraction or exponent whose value is a whole number ("1.0", "1e3"): the
    // sender's coder reads those as integers too, and a number's spelling is
    // not part of the format. A true fraction is refused.
    template <class Int>
    bool integer(const json& j, Int& out) {
        using limits = std::numeric_limits<Int>;
        // The parser stores plain non-negative literals as unsigned, negative ones as signed, and
        // those too large for 64 bits as floating point, hence the three branches. For a 16-bit
        // field, 70000 is stopped here because it exceeds 65535.
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(limits::max())) return fail("number out of range");
            out = static_cast<Int>(u);
            return true;
        }
        if (j.is_number_integer()) {
            auto i = j.get<std::int64_t>();
            // The sign is tested first so that a non-negative value can be compared as unsigned
            // without wrapping. A negative value fits only a signed field, so -1 is refused for a
            // key code.
            bool fits = i >= 0 ? static_cast<std::uint64_t>(i) <= std::uint64_t(limits::max())
                               : limits::is_signed && i >= static_cast<std::int64_t>(limits::min());
            if (!fits) return fail("number out of range");
            out = static_cast<Int>(i);
            return true;
        }
        if (j.is_number_float()) {
            double d = j.get<double>();
            if (!std::isfinite(d) || d != std::trunc(d)) return fail("expected an integer");
            // Both bounds are exclusive powers of two. The lower one for signed
            // fields too: an integer literal below the range arrives rounded to
            // exactly -2^63 and cannot be told from a written -2^63.
            double bound = std::ldexp(1.0, limits::digits);
            bool fits = d < bound && (limits::is_signed ? d > -bound : d >= 0);
            if (!fits) return fail("number out of range");
            out = static_cast<Int>(d);
            return true;
        }
        return fail("expected an integer");
    }

    // The case names of a variant and a reader per case, both in case order.
    template <class Variant, std::size_t... I>
    static constexpr auto caseNames(std::index_sequence<I...>) {
        return std::array{caseName<std::variant_alternative_t<I, Variant>>()...};
    }
    // Each entry is a readAlternative instance for one case. They share one signature, so an index
    // known only at run time can choose among functions fixed at compile time.
    template <class Variant, std::size_t... I>
    static constexpr auto caseReaders(std::index_sequence<I...>) {
        using Read = bool (Reader::*)(const json&, Variant&);
        return std::array<Read, sizeof...(I)>{
            &Reader::readAlternative<std::variant_alternative_t<I, Variant>, Variant>...};
    }

    template <class Case, class Variant>
    bool readAlternative(const json& j, Variant& out) {
        // The case is filled in a local and moved into out only when it was read completely, so a
        // failure leaves the variant as it was.
        Case c{};
        path_.push_back(caseName<Case>());
        bool ok = read(j, c);
        path_.pop_back();
        if (ok) out = std::move(c);
        return ok;
    }

    // One member names the case; members with other names are ignored.
    template <class Variant>
    bool oneOf(const json& j, Variant& out) {
        constexpr auto all = std::make_index_sequence<std::variant_size_v<Variant>>{};
        // Both tables are generated from the same index sequence, so position i means the same
        // alternative in each. The index found in names can therefore be used directly in readers.
        static constexpr auto names = caseNames<Variant>(all);
        static constexpr auto readers = caseReaders<Variant>(all);
        if (!j.is_object()) return fail("expected an object");
        std::size_t index = 0;
        const json* inner = nullptr;
        int matches = 0;
        for (auto it = j.begin(); it != j.end(); ++it) {
            auto found = std::find(names.begin(), names.end(), it.key());
            if (found == names.end()) continue;
            // Only known names are counted. {"ping":{"_0":1},"note":2} has one match and is read
            // as ping, while {"ping":{"_0":1},"pong":{"_0":1}} has two and is refused.
            ++matches;
            index = static_cast<std::size_t>(found - names.begin());
            inner = &it.value();
        }
        // This also guards the dereference below: with no match, as in {}, inner is still null.
        if (matches != 1) return fail("Invalid number of keys found, expected one.");
        return (this->*readers[index])(*inner, out);
    }
};

}  // namespace

// ---- Control ---------------------------------------------------------------

std::optional<std::string> Control::encode() const {
    try {
        Writer writer;
        json text = writer.write(*this);
        // Has to come before the dump, which would turn the offending number into null and send a
        // text the peer cannot read as a number.
        if (writer.failed) return std::nullopt;
        // Our own texts (a log, a reason) may hold broken UTF-8; the peer's
        // reader would refuse the whole message, so such bytes become U+FFFD.
        return text.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only running out of memory gets here.
        return std::nullopt;
    }
}

Control::Decoded Control::decode(std::string_view text) {
    // No message nests deeply; a peer's text of brackets alone would build
    // a value many times its own size.
    if (!JsonText::withinDepth(text)) return DecodingError{"nested too deeply"};
    try {
        // With exceptions turned off, a syntax error comes back as a discarded value, which must
        // be tested before Reader sees it.
        json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded()) return DecodingError{"not a JSON text"};
        Reader reader;
        // Only a starting value, since Reader needs a variant to assign to. It does not reach the
        // caller on failure, because the error is returned instead.
        Message message = Bye{};
        if (!reader.read(j, message)) return DecodingError{reader.error};
        return Control(std::move(message));
    } catch (const std::exception& e) {
        // nlohmann reports a few conditions (memory) only by throwing.
        return DecodingError{e.what()};
    }
}

// Views the bytes as characters without copying them, so they need to stay valid only for the
// duration of the call. An empty span gives a DecodingError, as empty text is not JSON.
Control::Decoded Control::decode(std::span<const std::uint8_t> bytes) {
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quorvel
