#include "secure/PeerConnection.h"

#include "platform/dispatch/Weak.h"
#include "settings/Loc.h"
#include "system/Log.h"
#include "system/SystemInfo.h"
#include "trust/Trust.h"

namespace quorvel {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint32_t lengthIn(const PeerConnection::Header& header) {
    return std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 8 |
           std::uint32_t{header[4]};
}

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::make(std::shared_ptr<TcpConnection> connection, std::string label,
                                                     bool initiator, std::shared_ptr<Trust> trust) {
    return make(Transport::over(std::move(connection)), std::move(label), initiator, std::move(trust));
}

std::shared_ptr<PeerConnection> PeerConnection::make(std::shared_ptr<Transport> transport, std::string label,
                                                     bool initiator, std::shared_ptr<Trust> trust) {
    if (!trust) trust = Trust::shared();
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(transport), std::move(label), initiator, trust));
}

PeerConnection::PeerConnection(std::shared_ptr<Transport> transport, std::string label, bool initiator,
                               const std::shared_ptr<Trust>& trust)
    : transport_(std::move(transport)), queue_(SerialQueue::make("quorvel." + label)), initiator_(initiator) {
    // Without a key of its own (the cryptography library failed) there is no
    // handshake state; the handshake then fails and ends the connection.
    auto ephemeral = X25519Key::generate();
    if (trust->identity() && ephemeral) noise_.emplace(initiator, *trust->identity(), bytesOf(prologue), *ephemeral);
}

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
    {
        std::unique_lock guard(sendLock_);
        if (tx_) {
            frame.reserve(headerLength + length);
            frame.assign(head.begin(), head.end());
            if (!tx_->sealAppending(frame, payload, head)) frame.clear();
        }
        if (!frame.empty()) {
            // Without a completion the transport has nobody to tell, which
            // spares it a hand-over to the queue for every control frame.
            Transport::SendCompletion sent;
            if (completion) sent = [completion = std::move(completion)](std::error_code) { completion(); };
            transport_->send(std::move(frame), std::move(sent));
            return;
        }
    }
    // Before the handshake, or with the counter exhausted: nothing goes out,
    // and the caller hears of it at once (outside the lock, so it may send).
    if (completion) completion();
}

void PeerConnection::sendPlain(FrameKind kind, std::span<const std::uint8_t> data) {
    const Header head = header(kind, static_cast<std::uint32_t>(data.size()));
    Bytes frame;
    frame.reserve(headerLength + data.size());
    frame.assign(head.begin(), head.end());
    frame.insert(frame.end(), data.begin(), data.end());
    transport_->send(std::move(frame), nullptr);
}

void PeerConnection::close() {
    if (closed_) return;
    send(Control::Bye{});
    // Ending here rather than on the cancelled state that the cancel brings:
    // the cancel first breaks off the pending receive with an error, and a
    // close of our own is a normal end.
    queue_->after(byeGrace, weakly(shared_from_this(), [](PeerConnection& self) { self.finish({}); }));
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
        if (closed_) return;
        // Without a handshake state the initiator still "starts" it, so that
        // the failure ends the connection instead of leaving both sides waiting.
        if (initiator_ && !rx_) handshake(std::nullopt);
        if (!closed_) readHeader();
        break;
    case TcpState::Kind::cancelled:
        finish({});
        break;
    }
}

std::optional<std::uint32_t> PeerConnection::maxLength(FrameKind kind) const {
    if (!rx_) return kind == FrameKind::handshake ? std::optional(maxHandshakeLength) : std::nullopt;
    if (!authorized()) return kind == FrameKind::control ? std::optional(maxUnauthorizedControlLength) : std::nullopt;
    return kind == FrameKind::handshake ? std::nullopt : std::optional(maxFrameLength);
}

// Exactly one receive is outstanding at any time: the header, then the body.
void PeerConnection::readHeader() {
    transport_->receive(headerLength, weakly(shared_from_this(), [](PeerConnection& self, std::optional<Bytes> data,
                                                                    std::error_code error) {
                            self.headerArrived(std::move(data), error);
                        }));
}

void PeerConnection::headerArrived(std::optional<Bytes> data, std::error_code error) {
    if (closed_) return;
    if (!data || data->size() != headerLength || error) {
        finish(error);
        return;
    }
    Header head;
    std::copy(data->begin(), data->end(), head.begin());
    const std::uint8_t b0 = head[0];
    const std::uint32_t length = lengthIn(head);
    const auto kind = FrameKind::from(b0);
    const auto limit = kind ? maxLength(*kind) : std::nullopt;
    if (limit && length <= *limit) {
        readBody(*kind, length, head);
        return;
    }
    // The older protocol sends its control messages in plain before any
    // handshake; it is told to update instead of being cut off.
    if (!rx_ && b0 == FrameKind::control && noise_ && !initiator_) {
        refuseOldVersion();
        return;
    }
    Log::info("Ungültiges Paket empfangen (Typ " + std::to_string(b0) + ", Länge " + std::to_string(length) +
              ") – Datenstrom beschädigt");
    finish({});
}

void PeerConnection::readBody(FrameKind kind, std::uint32_t length, Header head) {
    transport_->receive(length, weakly(shared_from_this(), [kind, length, head](PeerConnection& self,
                                                                                std::optional<Bytes> data,
                                                                                std::error_code error) {
                            self.bodyArrived(kind, length, head, std::move(data), error);
                        }));
}

void PeerConnection::bodyArrived(FrameKind kind, std::uint32_t length, const Header& head,
                                 std::optional<Bytes> data, std::error_code error) {
    if (closed_) return;
    if (!data || data->size() != length || error) {
        finish(error);
        return;
    }
    // The next header is asked for before this body is worked on, so that its
    // receive is under way meanwhile; its completion still runs after this one.
    readHeader();
    if (!rx_) {
        // Only handshake frames pass the length check before the handshake.
        handshake(std::move(*data));
    } else {
        auto opened = rx_->open(std::move(*data), head);
        if (!opened) {
            Log::info("Paket ungültig oder verändert – Verbindung wird getrennt");
            finish({});
            return;
        }
        dispatch(kind, std::move(opened).value());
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

void PeerConnection::handshake(std::optional<Bytes> message) {
    auto fail = [this](const NoiseError& error) {
        Log::info("Verschlüsselter Aufbau fehlgeschlagen: " + std::string(error.text()));
        finish({});
    };
    if (!noise_) return fail(NoiseFailure::wrongState);
    // A failed step leaves the state half-changed, so each step works on a copy.
    NoiseXX next = *noise_;
    if (message) {
        auto read = next.read(*message);  // the payload is always empty and ignored
        if (!read) return fail(read.error());
    }
    if (!next.finished()) {
        auto written = next.write();
        if (!written) return fail(written.error());
        sendPlain(FrameKind::handshake, written.value());
    }
    noise_ = std::move(next);
    if (!noise_->finished()) return;

    auto transport = noise_->split();
    if (!transport) return fail(transport.error());
    const auto& remote = noise_->remoteStatic();
    if (!remote) return fail(NoiseFailure::wrongState);
    remoteKey_ = Bytes(remote->begin(), remote->end());
    binding_ = Bytes(noise_->h().begin(), noise_->h().end());
    rx_ = std::move(transport.value().receiving);
    {
        std::lock_guard guard(sendLock_);
        tx_ = std::move(transport.value().sending);
    }
    noise_.reset();
    if (onReady) onReady();
}

void PeerConnection::refuseOldVersion() {
    Log::info("Verbindung ohne Verschlüsselung abgelehnt (" + transport_->endpointText() + ")");
    const std::string reason = L("Quorvel auf %@ ist neuer. Bitte aktualisiere Quorvel auf diesem Mac, damit die "
                                 "Verbindung verschlüsselt ist.",
                                 SystemInfo::computerName());
    if (auto text = Control(Control::Reject{reason}).encode()) sendPlain(FrameKind::control, bytesOf(*text));
    queue_->after(refusalGrace, weakly(shared_from_this(), [](PeerConnection& self) { self.finish({}); }));
}

// --- The end ---------------------------------------------------------------

void PeerConnection::finish(std::error_code error) {
    if (closed_.exchange(true)) return;
    finishError_ = error;
    Log::info("Verbindung geschlossen (" + transport_->endpointText() + "): " + (error ? error.message() : "normal"));
    transport_->cancel();
    auto handler = std::move(onClose);
    onClose = nullptr;
    if (handler) handler(error);
}

}  // namespace quorvel
