#pragma once
// The reading half of a peer connection without any socket: bytes go in as
// they arrive, and out come what the connection must do about them. It cuts
// the stream into frames, checks each header against what the connection's
// state allows before any buffer is made for the body, runs the Noise XX
// handshake inside the handshake frames, opens every later frame with the
// receiving cipher and the header as associated data, and hands the payloads
// on. The fuzzer and the unit tests drive it directly.
//
// Longest body read, by state (anything else stops reading, body unread):
//
//   state                      control  video    audio    handshake
//   handshake not complete     -        -        -        256
//   complete, not authorized   16384    -        -        -
//   authorized                 128 MiB  128 MiB  128 MiB  -
//
// Once a frame must end the connection (or an unencrypted peer is refused),
// the reader stops and takes no more bytes. Not thread-safe: one owner feeds it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "secure/NoiseCipher.h"
#include "secure/NoiseXX.h"

namespace quorvel {

class FrameReader {
public:
    static constexpr std::size_t headerLength = 5;
    static constexpr std::uint32_t maxHandshakeLength = 256;
    static constexpr std::uint32_t maxUnauthorizedControlLength = 16384;
    static constexpr std::uint32_t maxFrameLength = 134217728;  // 128 MiB

    using Header = std::array<std::uint8_t, headerLength>;

    // What the reader asks of its connection. Each call comes from within
    // start, feed or bodyFilled.
    class Events {
    public:
        // Whether the peer may stream; asked for every header.
        virtual bool authorized() const = 0;
        // False once the connection has ended: the reader stops.
        virtual bool reading() const = 0;
        // A plain frame to send: a handshake message.
        virtual void sendPlain(FrameKind kind, std::span<const std::uint8_t> body) = 0;
        // The handshake has completed: the sending cipher and what it proved.
        virtual void handshakeDone(NoiseCipher sending, Bytes remoteKey, Bytes binding) = 0;
        // An opened frame after the handshake (never a handshake frame).
        virtual void frame(FrameKind kind, Bytes payload) = 0;
        // A plain control header before the handshake at the responder: the
        // older protocol without encryption. Reading has stopped.
        virtual void unencrypted() = 0;
        // The stream is damaged or the handshake failed: the log line, and
        // the connection ends. Reading has stopped.
        virtual void failed(std::string logLine) = 0;

    protected:
        ~Events() = default;
    };

    // `noise` absent: the handshake state could not be made, and the
    // handshake fails as soon as it is driven.
    FrameReader(bool initiator, std::optional<NoiseXX> noise);

    // The initiator's first handshake message; nothing for the responder.
    void start(Events& events);
    // Takes all of `bytes`, unless reading stops on the way.
    void feed(std::span<const std::uint8_t> bytes, Events& events);
    // While a body is being read: room for the rest of it, to read into
    // directly (bodyFilled then takes what was written there). Empty otherwise.
    // At most `limit` bytes, so that a length the peer only claims does not
    // make its whole buffer at once.
    std::span<std::uint8_t> bodySpace(std::size_t limit);
    // Bytes of the body being read still to come; 0 between frames.
    std::size_t bodyLeft() const { return inBody_ && !stopped_ ? length_ - arrived() : 0; }
    void bodyFilled(std::size_t n, Events& events);

    bool stopped() const { return stopped_; }
    bool handshakeComplete() const { return rx_.has_value(); }

private:
    std::optional<std::uint32_t> maxLength(FrameKind kind, const Events& events) const;
    void headerDone(Events& events);
    void bodyDone(Events& events);
    void handshake(std::optional<Bytes> message, Events& events);
    void stop(Events& events, std::string logLine);

    const bool initiator_;
    std::optional<NoiseXX> noise_;  // until the handshake completes
    std::optional<NoiseCipher> rx_;  // once it has completed
    bool stopped_ = false;

    Header header_{};
    std::size_t filled_ = 0;  // header bytes so far
    bool inBody_ = false;
    FrameKind kind_ = FrameKind::control;
    std::uint32_t length_ = 0;
    Bytes body_;  // what has arrived, and after it the room bodySpace made
    // Set while there is such room: where it begins.
    std::optional<std::size_t> roomFrom_;
    std::size_t arrived() const { return roomFrom_ ? *roomFrom_ : body_.size(); }
    void takeBackRoom();
};

}  // namespace quorvel
