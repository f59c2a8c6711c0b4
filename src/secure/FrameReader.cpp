#include "secure/FrameReader.h"

#include <algorithm>

namespace quorvel {

namespace {

std::uint32_t lengthIn(const FrameReader::Header& header) {
    return std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 8 |
           std::uint32_t{header[4]};
}

}  // namespace

FrameReader::FrameReader(bool initiator, std::optional<NoiseXX> noise)
    : initiator_(initiator), noise_(std::move(noise)) {}

void FrameReader::start(Events& events) {
    // Without a handshake state the initiator still "starts" it, so that the
    // failure ends the connection instead of leaving both sides waiting.
    if (initiator_ && !rx_ && !stopped_) handshake(std::nullopt, events);
}

void FrameReader::feed(std::span<const std::uint8_t> bytes, Events& events) {
    while (!bytes.empty() && !stopped_) {
        if (!events.reading()) {
            stopped_ = true;
            return;
        }
        if (!inBody_) {
            const std::size_t n = std::min(headerLength - filled_, bytes.size());
            std::copy_n(bytes.begin(), n, header_.begin() + filled_);
            filled_ += n;
            bytes = bytes.subspan(n);
            if (filled_ == headerLength) headerDone(events);
        } else {
            takeBackRoom();
            const std::size_t n = std::min<std::size_t>(length_ - body_.size(), bytes.size());
            body_.insert(body_.end(), bytes.begin(), bytes.begin() + n);
            bytes = bytes.subspan(n);
            if (body_.size() == length_) bodyDone(events);
        }
    }
}

std::span<std::uint8_t> FrameReader::bodySpace(std::size_t limit) {
    if (!inBody_ || stopped_) return {};
    const std::size_t from = arrived();
    // Room left over from the last read is handed out again rather than
    // given back and made anew, so each byte of the body is zeroed once.
    if (body_.size() == from) body_.resize(from + std::min<std::size_t>(length_ - from, limit));
    roomFrom_ = from;
    return {body_.data() + from, std::min(body_.size() - from, limit)};
}

void FrameReader::bodyFilled(std::size_t n, Events& events) {
    if (!inBody_ || stopped_ || !roomFrom_) return;
    *roomFrom_ += std::min(n, body_.size() - *roomFrom_);
    if (*roomFrom_ < length_) return;
    roomFrom_.reset();
    bodyDone(events);
}

void FrameReader::takeBackRoom() {
    if (!roomFrom_) return;
    body_.resize(*roomFrom_);
    roomFrom_.reset();
}

std::optional<std::uint32_t> FrameReader::maxLength(FrameKind kind, const Events& events) const {
    if (!rx_) return kind == FrameKind::handshake ? std::optional(maxHandshakeLength) : std::nullopt;
    if (!events.authorized())
        return kind == FrameKind::control ? std::optional(maxUnauthorizedControlLength) : std::nullopt;
    return kind == FrameKind::handshake ? std::nullopt : std::optional(maxFrameLength);
}

void FrameReader::headerDone(Events& events) {
    filled_ = 0;
    const std::uint8_t b0 = header_[0];
    const std::uint32_t length = lengthIn(header_);
    const auto kind = FrameKind::from(b0);
    const auto limit = kind ? maxLength(*kind, events) : std::nullopt;
    if (limit && length <= *limit) {
        kind_ = *kind;
        length_ = length;
        inBody_ = true;
        // Only now, with the length allowed, is room for the body set aside;
        // it is filled as the bytes come.
        body_.clear();
        body_.reserve(length);
        if (length == 0) bodyDone(events);
        return;
    }
    // The older protocol sends its control messages in plain before any
    // handshake; it is told to update instead of being cut off.
    if (!rx_ && b0 == FrameKind::control && noise_ && !initiator_) {
        stopped_ = true;
        events.unencrypted();
        return;
    }
    stop(events, "Ungültiges Paket empfangen (Typ " + std::to_string(b0) + ", Länge " + std::to_string(length) +
                     ") – Datenstrom beschädigt");
}

void FrameReader::bodyDone(Events& events) {
    inBody_ = false;
    Bytes body = std::move(body_);
    body_ = Bytes();
    if (!rx_) {
        // Only handshake frames pass the length check before the handshake.
        handshake(std::move(body), events);
        return;
    }
    auto opened = rx_->open(std::move(body), header_);
    if (!opened) {
        stop(events, "Paket ungültig oder verändert – Verbindung wird getrennt");
        return;
    }
    events.frame(kind_, std::move(opened).value());
}

void FrameReader::handshake(std::optional<Bytes> message, Events& events) {
    auto fail = [&](const NoiseError& error) {
        stop(events, "Verschlüsselter Aufbau fehlgeschlagen: " + std::string(error.text()));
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
        events.sendPlain(FrameKind::handshake, written.value());
    }
    noise_ = std::move(next);
    if (!noise_->finished()) return;

    auto transport = noise_->split();
    if (!transport) return fail(transport.error());
    const auto& remote = noise_->remoteStatic();
    if (!remote) return fail(NoiseFailure::wrongState);
    Bytes remoteKey(remote->begin(), remote->end());
    Bytes binding(noise_->h().begin(), noise_->h().end());
    rx_ = std::move(transport.value().receiving);
    noise_.reset();
    events.handshakeDone(std::move(transport.value().sending), std::move(remoteKey), std::move(binding));
}

void FrameReader::stop(Events& events, std::string logLine) {
    stopped_ = true;
    events.failed(std::move(logLine));
}

}  // namespace quorvel
