#pragma once
// The control messages between sender and receiver, the records they carry and
// the small enumerations of the protocol. All are plain values.
//
// A message travels as one JSON text in the shape the sender's coder writes:
//   {"<case>":{<one member per value>}}
// with the single unlabelled value of a case named "_0", an empty inner object
// for cases without values, byte strings in padded Base64, and the optional
// DeviceInfo fields left out when they have no value.
// So ping(12.5) is {"ping":{"_0":12.5}} and bye is {"bye":{}}.
//
// Layer protocol: the wire format. It may use base and platform.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/Bytes.h"

namespace quorvel {

struct DeviceInfo;

// The enumerations are classes around a plain enum so that they carry their
// operations (FrameKind::from, VideoCodec::choose, DeviceKind(model)) while
// still reading and switching like an enum: FrameKind::video, case VideoCodec::h264.

// The kind byte in front of every frame.
class FrameKind {
public:
    enum Value : std::uint8_t { control = 1, video = 2, audio = 3, handshake = 4 };
    constexpr FrameKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // None for a byte that names no kind (0 and 5…255).
    static constexpr std::optional<FrameKind> from(std::uint8_t byte) {
        if (byte < control || byte > handshake) return std::nullopt;
        return FrameKind(static_cast<Value>(byte));
    }
    constexpr std::uint8_t byte() const { return value_; }

private:
    Value value_;
};

// Why the connecting side connects: to show its screen here (push) or to get
// this screen (pull, which this receiver never serves).
class Intent {
public:
    enum Value : std::uint8_t { push, pull };
    constexpr Intent(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::optional<Intent> from(std::string_view text);

private:
    Value value_;
};
std::string toString(Intent intent);

class VideoCodec {
public:
    enum Value : std::uint8_t { hevc, h264 };
    constexpr VideoCodec(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The largest picture H.264 is used for; the sending side's choice.
    static constexpr std::int64_t h264MaxWidth = 3840;
    static constexpr std::int64_t h264MaxHeight = 2160;

    static std::optional<VideoCodec> from(std::string_view text);
    // The codec to send to the peer `info` describes: HEVC unless the peer
    // lists its hardware decoders and "hevc" is not among them.
    static VideoCodec choose(const DeviceInfo& info);

private:
    Value value_;
};
std::string toString(VideoCodec codec);

class DeviceKind {
public:
    enum Value : std::uint8_t { imac, macbook, macmini, macstudio, macpro, other };
    constexpr DeviceKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The kind a hardware model identifier ("MacBookPro18,3") stands for.
    explicit DeviceKind(std::string_view model);

    std::string title() const;
    // Name of the symbol the user interface shows for the kind.
    std::string symbol() const;

private:
    Value value_;
};

// The description of a computer, exchanged in hello and accept.
struct DeviceInfo {
    // Longest kept lengths of the texts in `cleaned`, in Unicode scalars.
    static constexpr std::size_t maxID = 64;
    static constexpr std::size_t maxName = 60;
    static constexpr std::size_t maxModel = 40;
    static constexpr std::size_t maxModelName = 80;
    static constexpr std::size_t maxAppVersion = 40;

    std::string id;         // stable identifier of the installation
    std::string name;       // the computer's user-visible name
    std::string model;      // hardware model identifier
    std::string modelName;  // human-readable model name
    std::int64_t panelWidth = 0;   // native pixels of the main panel
    std::int64_t panelHeight = 0;
    double panelWidthMM = 0;  // physical size of the main panel
    double panelHeightMM = 0;
    std::string appVersion;
    std::optional<std::vector<std::string>> decoders;  // codec names decoded in hardware
    std::optional<bool> receiverOnly;

    // A copy whose texts hold no control, format or line-break characters and
    // are cut to the lengths above. Everything a peer sends goes through this
    // before it is shown or stored.
    DeviceInfo cleaned() const;
    DeviceKind kind() const { return DeviceKind(model); }
    std::string shortType() const { return kind().title(); }

    bool operator==(const DeviceInfo&) const = default;
};

// The video stream the sender is about to send.
struct StreamConfig {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool tenBit = false;
    std::int64_t fps = 0;

    bool operator==(const StreamConfig&) const = default;
};

namespace detail {
template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};
}  // namespace detail
template <class T, class Variant>
concept AlternativeOf = detail::IsAlternative<std::remove_cvref_t<T>, Variant>::value;

// One local keyboard or mouse event forwarded to the sender.
struct InputEvent {
    struct Key {
        std::uint16_t code = 0;  // virtual key code
        bool down = false;
        std::uint64_t flags = 0;  // modifier-flag mask
        bool operator==(const Key&) const = default;
    };
    struct Flags {
        std::uint16_t code = 0;
        std::uint64_t flags = 0;
        bool operator==(const Flags&) const = default;
    };
    struct MouseMove {
        double x = 0;
        double y = 0;
        bool operator==(const MouseMove&) const = default;
    };
    struct MouseButton {
        std::int64_t button = 0;
        bool down = false;
        double x = 0;
        double y = 0;
        std::int64_t clicks = 0;
        bool operator==(const MouseButton&) const = default;
    };
    struct Scroll {
        double dx = 0;
        double dy = 0;
        bool continuous = false;
        std::int64_t phase = 0;
        std::int64_t momentum = 0;
        bool operator==(const Scroll&) const = default;
    };
    using Event = std::variant<Key, Flags, MouseMove, MouseButton, Scroll>;

    // Written out: the variant cannot see that Key is default-constructible
    // until this struct is complete.
    InputEvent() : event(Key{}) {}
    template <AlternativeOf<Event> Case>
    InputEvent(Case c) : event(std::move(c)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&event); }

    bool operator==(const InputEvent&) const = default;

    Event event;
};

// One control message. Each case is a struct named like the case; a value
// without a label is called `value`.
struct Control {
    struct Hello {
        DeviceInfo info;
        Intent intent = Intent::push;
        bool known = false;  // the sender's claim that the two are paired
        bool operator==(const Hello&) const = default;
    };
    struct PairStart {
        Bytes commit;
        bool operator==(const PairStart&) const = default;
    };
    struct PairNonce {
        Bytes value;
        bool operator==(const PairNonce&) const = default;
    };
    struct PairReveal {
        Bytes value;
        bool operator==(const PairReveal&) const = default;
    };
    struct PairConfirm {
        bool operator==(const PairConfirm&) const = default;
    };
    struct Accept {
        DeviceInfo info;
        float brightness = 0;
        float volume = 0;
        bool operator==(const Accept&) const = default;
    };
    struct Reject {
        std::string reason;  // shown to the user on the other side
        bool operator==(const Reject&) const = default;
    };
    struct StreamConfig {
        quorvel::StreamConfig value;
        bool operator==(const StreamConfig&) const = default;
    };
    struct RequestKeyframe {
        bool operator==(const RequestKeyframe&) const = default;
    };
    struct PauseVideo {
        bool value = false;
        bool operator==(const PauseVideo&) const = default;
    };
    struct Ping {
        double value = 0;
        bool operator==(const Ping&) const = default;
    };
    struct Pong {
        double value = 0;
        bool operator==(const Pong&) const = default;
    };
    struct FrameShown {
        double value = 0;  // the shown frame's timestamp
        bool operator==(const FrameShown&) const = default;
    };
    struct ReceiverStats {
        double fps = 0;
        bool operator==(const ReceiverStats&) const = default;
    };
    struct SetBrightness {
        float value = 0;
        bool operator==(const SetBrightness&) const = default;
    };
    struct SetVolume {
        float value = 0;
        bool operator==(const SetVolume&) const = default;
    };
    struct RemoteLevels {
        float brightness = 0;
        float volume = 0;
        bool operator==(const RemoteLevels&) const = default;
    };
    struct Input {
        InputEvent value;
        bool operator==(const Input&) const = default;
    };
    struct ControlMode {
        bool forwarding = false;
        bool operator==(const ControlMode&) const = default;
    };
    struct SleepDisplay {
        bool operator==(const SleepDisplay&) const = default;
    };
    struct WakeDisplay {
        bool operator==(const WakeDisplay&) const = default;
    };
    struct RequestDiagnostics {
        bool operator==(const RequestDiagnostics&) const = default;
    };
    struct Diagnostics {
        std::string log;
        std::vector<std::string> crashes;
        bool operator==(const Diagnostics&) const = default;
    };
    struct CursorPos {
        double x = 0;
        double y = 0;
        bool visible = false;
        bool operator==(const CursorPos&) const = default;
    };
    struct Cursor {
        Bytes png;
        double hotX = 0;
        double hotY = 0;
        double width = 0;
        double height = 0;
        double displayWidth = 0;
        bool operator==(const Cursor&) const = default;
    };
    struct UserStop {
        bool operator==(const UserStop&) const = default;
    };
    struct Bye {
        bool operator==(const Bye&) const = default;
    };

    using Message = std::variant<Hello, PairStart, PairNonce, PairReveal, PairConfirm, Accept,
                                 Reject, StreamConfig, RequestKeyframe, PauseVideo, Ping, Pong,
                                 FrameShown, ReceiverStats, SetBrightness, SetVolume, RemoteLevels,
                                 Input, ControlMode, SleepDisplay, WakeDisplay, RequestDiagnostics,
                                 Diagnostics, CursorPos, Cursor, UserStop, Bye>;

    struct DecodingError {
        std::string description;
        bool operator==(const DecodingError&) const = default;
    };
    using Decoded = std::variant<Control, DecodingError>;

    template <AlternativeOf<Message> Case>
    Control(Case c) : message(std::move(c)) {}
    explicit Control(Message m) : message(std::move(m)) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&message); }
    template <class Case>
    bool is() const { return std::holds_alternative<Case>(message); }

    // The UTF-8 JSON text; none when a number in it is infinite or not a number,
    // which JSON cannot carry.
    std::optional<std::string> encode() const;
    // The message in a JSON text, or why there is none. Never throws.
    static Decoded decode(std::string_view text);
    static Decoded decode(std::span<const std::uint8_t> bytes);

    bool operator==(const Control&) const = default;

    Message message;
};

namespace detail {
template <class E>
struct EnumHash {
    std::size_t operator()(E e) const noexcept {
        return std::hash<std::uint8_t>{}(static_cast<typename E::Value>(e));
    }
};
}  // namespace detail

}  // namespace quorvel

template <>
struct std::hash<quorvel::FrameKind> : quorvel::detail::EnumHash<quorvel::FrameKind> {};
template <>
struct std::hash<quorvel::Intent> : quorvel::detail::EnumHash<quorvel::Intent> {};
template <>
struct std::hash<quorvel::VideoCodec> : quorvel::detail::EnumHash<quorvel::VideoCodec> {};
template <>
struct std::hash<quorvel::DeviceKind> : quorvel::detail::EnumHash<quorvel::DeviceKind> {};
