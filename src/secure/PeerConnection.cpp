#include "secure/PeerConnection.h"

#include <system_error>
#include <thread>

#include "platform/dispatch/Weak.h"
#include "secure/ConnectionLogLimit.h"
#include "settings/Loc.h"
#include "base/Log.h"
#include "system/SystemInfo.h"

namespace quorvel {

namespace {

// How much of a long body is made room for per read: a length the peer only
// claims costs no more memory than it really sends.
constexpr std::size_t directChunk = 1 << 20;
// A body with at least this much still to come is read straight into its own
// buffer rather than copied out of the read-ahead.
constexpr std::size_t directMinimum = 16 << 10;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::make(std::shared_ptr<TcpConnection> connection, std::string label,
                                                     bool initiator, const std::optional<X25519Key>& identity) {
    return make(Transport::over(std::move(connection)), std::move(label), initiator, identity);
}

std::shared_ptr<PeerConnection> PeerConnection::make(std::shared_ptr<Transport> transport, std::string label,
                                                     bool initiator, const std::optional<X25519Key>& identity) {
    return std::shared_ptr<PeerConnection>(
        new PeerConnection(std::move(transport), std::move(label), initiator, identity));
}

PeerConnection::PeerConnection(std::shared_ptr<Transport> transport, std::string label, bool initiator,
                               const std::optional<X25519Key>& identity)
    : transport_(std::move(transport)),
      queue_(DirectQueue::make("quorvel." + label)),
      initiator_(initiator),
      identity_(identity) {}

// The reading thread holds the connection weakly; the transport's end wakes it.
PeerConnection::~PeerConnection() = default;

// --- Sending ---------------------------------------------------------------

PeerConnection::Header PeerConnection::header(FrameKind kind, std::uint32_t length) {
    return {kind.byte(), static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

void PeerConnection::send(const Control& message) {
    auto text = message.encode();
    if (!text) return;
    sendFrame(FrameKind::control, bytesOf(*text), nullptr);
}

void PeerConnection::sendVideo(std::span<const std::uint8_t> packet, std::function<void()> completion) {
    {
        std::lock_guard guard(lock_);
        ++inflightVideo_;
    }
    sendFrame(FrameKind::video, packet,
              weakly(shared_from_this(), [completion = std::move(completion)](PeerConnection& self) {
                  {
                      std::lock_guard guard(self.lock_);
                      --self.inflightVideo_;
                  }
                  if (completion) completion();
              }));
}

void PeerConnection::sendAudio(std::span<const std::uint8_t> samples) {
    sendFrame(FrameKind::audio, samples, nullptr);
}

void PeerConnection::sendFrame(FrameKind kind, std::span<const std::uint8_t> payload,
                               std::function<void()> completion) {
    // A payload whose sealed length does not fit the header cannot be framed.
    if (payload.size() > std::uint64_t{UINT32_MAX} - NoiseCipher::overhead) {
        if (completion) completion();
        return;
    }
    const auto length = static_cast<std::uint32_t>(payload.size() + NoiseCipher::overhead);
    const Header head = header(kind, length);
    Bytes frame;
    Transport::SendCompletion leftAtOnce;
    std::size_t owed = 0;
    {
        std::unique_lock guard(sendLock_);
        owed = transport_->owed();
        if (tx_ && owed <= maxOwed) {
            frame.reserve(headerLength + length);
            frame.assign(head.begin(), head.end());
            if (!tx_->sealAppending(frame, payload, head)) frame.clear();
        }
        if (!frame.empty()) {
            // Without a completion the transport has nobody to tell, which
            // spares it a hand-over to the queue for every control frame.
            Transport::SendCompletion sent;
            if (completion) sent = [completion = std::move(completion)](std::error_code) { completion(); };
            leftAtOnce = transport_->send(std::move(frame), std::move(sent));
            if (!leftAtOnce) return;
        }
    }
    if (leftAtOnce) {
        // The frame is in the socket already: its completion runs on the
        // queue, here when the queue is idle rather than on a woken thread,
        // and never under the lock, so that it may send.
        if (!queue_->runIfIdle([&] { leftAtOnce({}); }))
            queue_->async([leftAtOnce = std::move(leftAtOnce)] { leftAtOnce({}); });
        return;
    }
    // Before the handshake, with the counter exhausted, or to a peer that
    // has stopped reading: nothing goes out, and the caller hears of it at
    // once (outside the lock, so it may send).
    if (owed > maxOwed) overdrawn(owed);
    if (completion) completion();
}

void PeerConnection::overdrawn(std::size_t owed) {
    if (closed_ || overdrawn_.exchange(true)) return;
    log("Gegenstelle nimmt keine Daten mehr ab (" + transport_->endpointText() + ", " +
              std::to_string(owed >> 20) + " MiB ausstehend) – Verbindung wird getrennt");
    queue_->async(weakly(shared_from_this(), [](PeerConnection& self) {
        self.finish(std::make_error_code(std::errc::no_buffer_space));
    }));
}

void PeerConnection::sendPlain(FrameKind kind, std::span<const std::uint8_t> data) {
    const Header head = header(kind, static_cast<std::uint32_t>(data.size()));
    Bytes frame;
    frame.reserve(headerLength + data.size());
    frame.assign(head.begin(), head.end());
    frame.insert(frame.end(), data.begin(), data.end());
    (void)transport_->send(std::move(frame), nullptr);
}

void PeerConnection::close() {
    if (closed_) return;
    bool secured = false;
    {
        std::lock_guard guard(sendLock_);
        secured = tx_.has_value();
    }
    if (!secured) {
        drop();
        return;
    }
    send(Control::Bye{});
    // Ending here rather than on the cancelled state that the cancel brings:
    // the cancel first breaks off the pending receive with an error, and a
    // close of our own is a normal end.
    queue_->after(byeGrace, weakly(shared_from_this(), [](PeerConnection& self) { self.finish({}); }));
}

void PeerConnection::drop() {
    if (closed_) return;
    queue_->async(weakly(shared_from_this(), [](PeerConnection& self) { self.finish({}); }));
}

std::int64_t PeerConnection::inflightVideo() const {
    std::lock_guard guard(lock_);
    return inflightVideo_;
}

bool PeerConnection::authorized() const {
    std::lock_guard guard(lock_);
    return authorized_;
}

void PeerConnection::setAuthorized(bool authorized) {
    std::lock_guard guard(lock_);
    authorized_ = authorized;
}

std::error_code PeerConnection::lastError() const {
    std::lock_guard guard(lock_);
    return lastError_;
}

LinkInfo PeerConnection::linkInfo() const {
    auto path = transport_->currentPath();
    if (!path) return LinkInfo{};
    std::optional<std::string> interfaceName;
    if (!path->availableInterfaces.empty()) interfaceName = path->availableInterfaces.front().name;
    return LinkInfo::make(interfaceName, path->localEndpoint ? path->localEndpoint->host : "",
                          path->remoteEndpoint ? path->remoteEndpoint->host : "");
}

// --- Reading ---------------------------------------------------------------

void PeerConnection::start() {
    transport_->start(queue_, weakly(shared_from_this(), [](PeerConnection& self, const TcpState& state) {
                          self.stateChanged(state);
                      }));
}

void PeerConnection::handOver(PeerCallbacks callbacks) {
    // Held strongly until it has run: a connection that ended meanwhile must
    // still tell its new owner so.
    queue_->async([self = shared_from_this(), callbacks = std::move(callbacks)]() mutable {
        if (self->closed_) {
            if (callbacks.onClose) callbacks.onClose(self->finishError_);
            return;
        }
        self->onControl = std::move(callbacks.onControl);
        self->onVideo = std::move(callbacks.onVideo);
        self->onAudio = std::move(callbacks.onAudio);
        self->onClose = std::move(callbacks.onClose);
    });
}

void PeerConnection::stateChanged(const TcpState& state) {
    switch (state.kind) {
    case TcpState::Kind::waiting: {
        std::lock_guard guard(lock_);
        lastError_ = state.error;
        break;
    }
    case TcpState::Kind::failed:
        finish(state.error);
        break;
    case TcpState::Kind::ready:
        if (!closed_ && !readingBegun_) startReading();
        break;
    case TcpState::Kind::cancelled:
        finish({});
        break;
    }
}

void PeerConnection::startReading() {
    readingBegun_ = true;
    // The handshake state is made here, on the queue, rather than by whoever
    // made the connection: the gate makes a connection for every stranger,
    // on the main thread, and a key costs a scalar multiplication. Without
    // a key (the cryptography library failed) there is no handshake state;
    // the handshake then fails and ends the connection.
    std::optional<NoiseXX> noise;
    auto ephemeral = X25519Key::generate();
    if (identity_ && ephemeral) noise.emplace(initiator_, *identity_, bytesOf(prologue), *ephemeral);
    reader_.emplace(initiator_, std::move(noise));
    auto source = transport_->takeReading();
    if (!source) {
        finish(std::make_error_code(std::errc::bad_file_descriptor));
        return;
    }
    reader_->start(*this);
    if (closed_ || reader_->stopped()) return;
    // Who connected to us has proved nothing yet: a thread each would let
    // anybody on the network use up threads by connecting.
    if (initiator_ || authorized()) {
        startThread(std::move(source));
        return;
    }
    heldSource_ = std::move(source);
    readHeld(std::make_shared<Bytes>(heldReadAhead));
}

// The buffer goes with the read, so that it outlives a read still pending
// when the connection is dropped.
void PeerConnection::readHeld(std::shared_ptr<Bytes> buffer) {
    auto& into = *buffer;
    heldSource_->readAsync(into, [weak = weak_from_this(), queue = queue_, buffer](ByteSource::Read got) {
        queue->async([weak, buffer, got] {
            if (auto self = weak.lock()) self->heldArrived(buffer, got);
        });
    });
}

void PeerConnection::heldArrived(const std::shared_ptr<Bytes>& buffer, ByteSource::Read got) {
    if (closed_ || !reader_) return;
    if (got.n == 0) {
        finish(got.error);
        return;
    }
    reader_->feed(std::span(*buffer).first(got.n), *this);
    if (closed_ || reader_->stopped()) return;
    if (authorized()) {
        startThread(std::move(heldSource_));
    } else {
        readHeld(buffer);
    }
}

void PeerConnection::startThread(std::shared_ptr<ByteSource> source) {
    FrameReader reader = std::move(*reader_);
    reader_.reset();
    try {
        std::thread(readLoop, weak_from_this(), queue_, std::move(source), std::move(reader)).detach();
    } catch (const std::system_error& error) {
        finish(error.code());
    }
}

// The reading thread: blocks on the socket, and runs what arrived on the
// queue (at once when the queue is idle). The rest of a long body goes
// straight into its own buffer. It ends with the stream, once the reader
// has stopped, or once the connection is gone or has ended; the transport's
// end wakes it, and its descriptor closes after it.
void PeerConnection::readLoop(std::weak_ptr<PeerConnection> weak, std::shared_ptr<DirectQueue> queue,
                              std::shared_ptr<ByteSource> source, FrameReader reader) {
    Bytes buffer(readAhead);
    bool large = false;  // the last body went straight into its buffer
    for (bool more = true; more;) {
        const bool direct = reader.bodyLeft() >= directMinimum;
        // After a long body the next one is likely long too: its header alone
        // is read, so that the body then goes straight into its buffer.
        std::span<std::uint8_t> into =
            direct ? reader.bodySpace(directChunk) : std::span(buffer).first(large ? headerLength : readAhead);
        large = direct;
        const ByteSource::Read got = source->read(into);
        auto self = weak.lock();
        if (!self) return;
        queue->sync([&] {
            more = false;
            if (self->closed_) return;
            if (got.n == 0) {
                self->finish(got.error);
                return;
            }
            if (direct) {
                reader.bodyFilled(got.n, *self);
            } else {
                reader.feed(std::span(buffer).first(got.n), *self);
            }
            more = !reader.stopped() && !self->closed_;
        });
    }
}

void PeerConnection::dispatch(FrameKind kind, Bytes payload) {
    switch (kind) {
    case FrameKind::control: {
        auto decoded = Control::decode(std::span<const std::uint8_t>(payload));
        auto* message = std::get_if<Control>(&decoded);
        // A message this side does not know is dropped: newer peers may send them.
        if (!message) return;
        if (message->is<Control::Bye>()) {
            finish({});
        } else if (onControl) {
            onControl(*message);
        }
        break;
    }
    case FrameKind::video:
        if (onVideo) onVideo(std::move(payload));
        break;
    case FrameKind::audio:
        if (onAudio) onAudio(std::move(payload));
        break;
    case FrameKind::handshake:
        break;
    }
}

// --- Handshake -------------------------------------------------------------

void PeerConnection::handshakeDone(NoiseCipher sending, Bytes remoteKey, Bytes binding) {
    remoteKey_ = std::move(remoteKey);
    binding_ = std::move(binding);
    {
        std::lock_guard guard(sendLock_);
        tx_ = std::move(sending);
    }
    if (onReady) onReady();
}

void PeerConnection::failed(std::string logLine) {
    log(logLine);
    finish({});
}

void PeerConnection::refuseOldVersion() {
    log("Verbindung ohne Verschlüsselung abgelehnt (" + transport_->endpointText() + ")");
    const std::string reason = L("Quorvel auf %@ ist neuer. Bitte aktualisiere Quorvel auf diesem Mac, damit die "
                                 "Verbindung verschlüsselt ist.",
                                 SystemInfo::computerName());
    if (auto text = Control(Control::Reject{reason}).encode()) sendPlain(FrameKind::control, bytesOf(*text));
    queue_->after(refusalGrace, weakly(shared_from_this(), [](PeerConnection& self) { self.finish({}); }));
}

// --- The end ---------------------------------------------------------------

void PeerConnection::log(const std::string& line) {
    if (!authorized()) {
        int mode = logMode_.load();
        if (mode == undecided) {
            const int decided = ConnectionLogLimit::shared()->admit(transport_->remoteHost()) ? inFull : held;
            // Decided on another thread meanwhile: that decision stands.
            if (logMode_.compare_exchange_strong(mode, decided)) mode = decided;
        }
        if (mode == held) return;
    }
    Log::info(line);
}

void PeerConnection::finish(std::error_code error) {
    if (closed_.exchange(true)) return;
    finishError_ = error;
    log("Verbindung geschlossen (" + transport_->endpointText() + "): " + (error ? error.message() : "normal"));
    transport_->cancel();
    auto handler = std::move(onClose);
    onClose = nullptr;
    if (handler) handler(error);
}

}  // namespace quorvel
