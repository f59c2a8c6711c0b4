#pragma once
// The program's side of one TCP connection to another computer. It cuts the
// byte stream into frames, runs the Noise XX handshake inside the first three,
// seals every later frame with the transport cipher, turns control frames into
// Control values, hands video and audio payloads on as bytes, and ends exactly
// once (one onClose), with an orderly bye when closed from this side.
//
// Frame on the wire:
//
//   offset  size    field
//   0       1       kind: control 1, video 2, audio 3, handshake 4
//   1       4       length of the body, unsigned, big-endian
//   5       length  body
//
// Handshake bodies (and the one refusal of an unencrypted peer) are plain.
// Every other body is the sealed payload, ciphertext and 16-byte tag, sealed
// with the 5 header bytes as associated data so that kind and length cannot
// be changed unnoticed. The nonce is the sender's frame counter; it is not
// sent, so frames must reach the wire in the order they were sealed.
//
// What is read depends on how far the connection has come (longest body):
//
//   state                      control  video    audio    handshake
//   handshake not complete     -        -        -        256
//   complete, not authorized   16384    -        -        -
//   authorized                 128 MiB  128 MiB  128 MiB  -
//
// Anything else ends the connection before its body is read, so no buffer is
// ever made for a length that is refused.
//
// Threads: every transport callback, the handshake, the opening of frames and
// all on… callbacks run on the connection's own serial queue ("quorvel." +
// label); users hop to the main queue themselves. Until an accepted
// connection is authorized its bytes are read on the shared pool as they
// arrive, without a thread of its own, so that thousands of strangers
// connecting at once cost no thread each. Once it is authorized (and an
// outgoing one from the start), a reading thread of the connection's own
// blocks on the socket and feeds what arrives to a FrameReader, running on
// that queue directly when it is idle, so that a message costs one woken
// thread. send, sendVideo, sendAudio, close, drop and authorized may be used
// from any thread; sending seals and writes on the caller's thread.
//
// Lines about a connection that has not been authorized (a broken stream, a
// failed handshake, its end) are limited per network and in all, so that nobody
// on the network fills the disk by connecting; see ConnectionLogLimit.
//
// Layer secure: the handshake, the cipher and the peer connection. It may use
// system, settings, protocol, platform and base; its identity key comes from its creator.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dispatch/DirectQueue.h"
#include "platform/net/LinkInfo.h"
#include "platform/net/TcpConnection.h"
#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "secure/FrameReader.h"
#include "secure/NoiseCipher.h"
#include "secure/NoiseXX.h"
#include "secure/Transport.h"
#include "secure/X25519Key.h"

namespace quorvel {


// What the owner of a running connection hears from it; see handOver.
struct PeerCallbacks {
    std::function<void(const Control&)> onControl = nullptr;
    std::function<void(Bytes)> onVideo = nullptr;
    std::function<void(Bytes)> onAudio = nullptr;
    std::function<void(std::error_code)> onClose = nullptr;
};

class PeerConnection final : public std::enable_shared_from_this<PeerConnection>, private FrameReader::Events {
public:
    static constexpr std::size_t headerLength = FrameReader::headerLength;
    static constexpr std::uint32_t maxHandshakeLength = FrameReader::maxHandshakeLength;
    static constexpr std::uint32_t maxUnauthorizedControlLength = FrameReader::maxUnauthorizedControlLength;
    static constexpr std::uint32_t maxFrameLength = FrameReader::maxFrameLength;
    // What the reading thread takes from the socket at once.
    static constexpr std::size_t readAhead = 64 << 10;
    // What this side may owe a peer: frames handed over and not yet taken by
    // its socket. A frame that finds more than this still owed is not sent
    // and the connection ends, so a peer that stops reading costs this much
    // (and one frame) rather than memory without bound. Far above what a
    // reading peer lets pile up: a diagnostics reply is a few hundred KB.
    static constexpr std::size_t maxOwed = 8 << 20;
    // A bye gets this long to leave before the socket is closed under it.
    static constexpr Seconds byeGrace = 0.15;
    // What is read at once while the connection reads without a thread of
    // its own: the handshake and a hello, a few hundred bytes.
    static constexpr std::size_t heldReadAhead = 2048;
    // The refusal of an unencrypted peer gets this long to leave.
    static constexpr Seconds refusalGrace = 0.3;
    // Mixed into the handshake: both sides must speak this version.
    static constexpr std::string_view prologue = "Quorvel/2";

    using Header = FrameReader::Header;

    // Not started yet. The initiator is the side that opened the connection;
    // it sends the first handshake message. `identity` is this computer's
    // long-term key, handed in by whoever knows the trust store; without one
    // the handshake fails and ends the connection.
    static std::shared_ptr<PeerConnection> make(std::shared_ptr<TcpConnection> connection, std::string label,
                                                bool initiator, const std::optional<X25519Key>& identity);
    // The same over any transport.
    static std::shared_ptr<PeerConnection> make(std::shared_ptr<Transport> transport, std::string label,
                                                bool initiator, const std::optional<X25519Key>& identity);
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;
    ~PeerConnection();

    // Set these before start(); they run on the connection's queue. Once it
    // has started, only handOver changes them.
    std::function<void()> onReady;  // once, when the handshake has completed
    std::function<void(const Control&)> onControl;
    std::function<void(Bytes)> onVideo;
    std::function<void(Bytes)> onAudio;
    // Once, when the connection has ended; the error is empty for a normal end.
    std::function<void(std::error_code)> onClose;

    void start();

    // Gives a running connection to a new owner: installs all four callbacks
    // (empty ones included) on the connection's queue, between two of its
    // callbacks, so the previous owner's are never replaced while they run.
    // When the connection has already ended, the new onClose is called at
    // once there with the error it ended with, so an end that came before
    // the hand-over still reaches the new owner. Callable from any thread.
    void handOver(PeerCallbacks callbacks);

    // Sends the message encrypted. Before the handshake has completed, and
    // for a message that cannot be encoded, nothing is sent and nothing kept.
    void send(const Control& message);
    // `completion` runs once the frame has left (or could not be sent), unless
    // the connection is gone by then.
    void sendVideo(std::span<const std::uint8_t> packet, std::function<void()> completion = nullptr);
    void sendAudio(std::span<const std::uint8_t> samples);

    // Ends the connection from this side: a bye, and the socket closed shortly
    // after. Before the handshake has completed there is no channel for a
    // bye, and the socket is closed at once. Nothing once the connection has
    // ended.
    void close();
    // Ends the connection at once, without a bye: for a connection given up
    // before it was admitted, whose descriptor is wanted for a newcomer.
    void drop();

    // Video frames handed over and not yet sent.
    std::int64_t inflightVideo() const;

    // Whether the peer may stream: widens what is read (see the table above).
    bool authorized() const override;
    void setAuthorized(bool authorized);

    // Set by the handshake before onReady; absent and empty until then.
    const std::optional<Bytes>& remoteKey() const { return remoteKey_; }
    const Bytes& binding() const { return binding_; }

    // The last error the transport reported while it kept trying to connect.
    std::error_code lastError() const;

    // The kind of link the connection runs over, from its current path.
    LinkInfo linkInfo() const;
    // The round-trip time of the connection's socket, in seconds; from any thread.
    std::optional<double> roundTripTime() const { return transport_->roundTripTime(); }

    const std::shared_ptr<DirectQueue>& queue() const { return queue_; }

private:
    PeerConnection(std::shared_ptr<Transport> transport, std::string label, bool initiator,
                   const std::optional<X25519Key>& identity);

    static Header header(FrameKind kind, std::uint32_t length);
    void sendFrame(FrameKind kind, std::span<const std::uint8_t> payload, std::function<void()> completion);

    void stateChanged(const TcpState& state);
    void startReading();
    // Reading without a thread, on the queue: the next read, and what it brought.
    void readHeld(std::shared_ptr<Bytes> buffer);
    void heldArrived(const std::shared_ptr<Bytes>& buffer, ByteSource::Read got);
    void startThread(std::shared_ptr<ByteSource> source);
    static void readLoop(std::weak_ptr<PeerConnection> weak, std::shared_ptr<DirectQueue> queue,
                         std::shared_ptr<ByteSource> source, FrameReader reader);
    void dispatch(FrameKind kind, Bytes payload);
    void refuseOldVersion();
    // A line about this connection: in full once it is authorized, before
    // that as far as the limit for its address lets it.
    void log(const std::string& line);
    // The peer has stopped taking what is sent: the log line and the end.
    void overdrawn(std::size_t owed);
    void finish(std::error_code error);

    // What the reader asks of the connection, on the queue.
    bool reading() const override { return !closed_; }
    void sendPlain(FrameKind kind, std::span<const std::uint8_t> data) override;
    void handshakeDone(NoiseCipher sending, Bytes remoteKey, Bytes binding) override;
    void frame(FrameKind kind, Bytes payload) override { dispatch(kind, std::move(payload)); }
    void unencrypted() override { refuseOldVersion(); }
    void failed(std::string logLine) override;

    const std::shared_ptr<Transport> transport_;
    const std::shared_ptr<DirectQueue> queue_;
    const bool initiator_;

    // Written on the queue only; readers act on control messages, which come
    // after the handshake wrote these.
    std::optional<Bytes> remoteKey_;
    Bytes binding_;
    // The long-term key, for the handshake state made once connected.
    const std::optional<X25519Key> identity_;
    // Made once connected; on the queue until the reading thread starts,
    // then that thread's.
    std::optional<FrameReader> reader_;
    bool readingBegun_ = false;  // on the queue only
    // The read side while it is read without a thread; on the queue only.
    std::shared_ptr<ByteSource> heldSource_;

    std::atomic<bool> closed_{false};
    std::atomic<bool> overdrawn_{false};
    // Whether the lines of an unauthorized connection are written: asked of
    // the limit once, at the first of them.
    enum LogMode : int { undecided, inFull, held };
    std::atomic<int> logMode_{undecided};
    std::error_code finishError_;  // on the queue only, once closed_ is set

    // Guards authorized_, inflightVideo_ and lastError_.
    mutable std::mutex lock_;
    bool authorized_ = false;
    std::int64_t inflightVideo_ = 0;
    std::error_code lastError_;

    // Guards tx_ and the sealing-and-handing-over of each frame, so that the
    // order on the wire is the order of the nonces. Never held with lock_.
    std::mutex sendLock_;
    std::optional<NoiseCipher> tx_;
};

}  // namespace quorvel
