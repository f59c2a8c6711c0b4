// A responder's frame reader fed with a peer's bytes, straight, without a
// socket. The first input byte picks how:
//
//   even  the rest is the stream as it arrives, from the first header on
//   odd   a genuine handshake runs first, then the rest is a list of records
//         that the fuzzer turns into frames:
//
//           op (1)  length (4, big-endian)  payload (up to length)
//
//         op bits 0-1: kind (control, video, audio, handshake);
//         bit 2: authorize the connection before this frame;
//         bit 3: write the payload as it is instead of sealing it;
//         bit 4: flip one bit of the sealed frame;
//         bit 5: only a header claiming `length`, then the payload as body
//                (reaches the 16 KiB and 128 MiB limits without their bytes);
//         bit 6: repeat the payload up to `length` (below 16 MiB) before
//                sealing, for long genuine frames.
//
// The second input byte sets how the bytes are handed over: in pieces of
// that size, and long bodies through bodySpace, as the reading thread does.
// The reader must keep to its limits and say nothing more once it stopped.

#include <unistd.h>

#include <cstdlib>

#include "protocol/Control.h"
#include "secure/FrameReader.h"
#include "secure/X25519Key.h"

using namespace quorvel;

namespace {

const std::uint8_t prologue[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', '/', '2'};

constexpr std::size_t longestRepeat = 16 << 20;

Bytes header(std::uint8_t kind, std::uint32_t length) {
    return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

void check(bool condition) {
    if (!condition) std::abort();
}

// The connection's side, checking what the reader asks of it.
struct Connection final : FrameReader::Events {
    bool authorizedNow = false;
    bool ended = false;
    bool ready = false;
    Bytes sent;  // plain frames, as they would leave
    std::optional<NoiseCipher> tx;

    bool authorized() const override { return authorizedNow; }
    bool reading() const override { return !ended; }
    void sendPlain(FrameKind kind, std::span<const std::uint8_t> body) override {
        check(!ended && !ready);
        const Bytes head = header(kind.byte(), static_cast<std::uint32_t>(body.size()));
        sent.insert(sent.end(), head.begin(), head.end());
        sent.insert(sent.end(), body.begin(), body.end());
    }
    void handshakeDone(NoiseCipher sending, Bytes remoteKey, Bytes binding) override {
        check(!ended && !ready && remoteKey.size() == 32 && binding.size() == 32);
        ready = true;
        tx = std::move(sending);
    }
    void frame(FrameKind kind, Bytes payload) override {
        check(!ended && ready && kind != FrameKind::handshake);
        const std::size_t limit = authorizedNow ? FrameReader::maxFrameLength
                                                : (kind == FrameKind::control ? FrameReader::maxUnauthorizedControlLength : 0);
        check(payload.size() + NoiseCipher::overhead <= limit);
        if (kind == FrameKind::control) (void)Control::decode(std::span<const std::uint8_t>(payload));
    }
    void unencrypted() override {
        check(!ended && !ready);
        ended = true;
    }
    void failed(std::string logLine) override {
        check(!ended && !logLine.empty());
        ended = true;
    }
};

// Hands bytes over in pieces of `piece`, long bodies through bodySpace.
void give(FrameReader& reader, Connection& connection, std::span<const std::uint8_t> bytes, std::size_t piece) {
    while (!bytes.empty() && !reader.stopped()) {
        if (reader.bodyLeft() >= 1024 && piece % 2 == 1) {
            const auto into = reader.bodySpace(std::min(bytes.size(), piece * 512));
            // Now and then a short read: only part of the room is written,
            // and the rest is handed out again or given back.
            const std::size_t n = piece % 4 == 3 ? std::min(into.size(), piece * 200 + 1) : into.size();
            std::copy_n(bytes.begin(), n, into.begin());
            reader.bodyFilled(n, connection);
            bytes = bytes.subspan(n);
        } else {
            const std::size_t n = std::min(bytes.size(), piece);
            reader.feed(bytes.first(n), connection);
            bytes = bytes.subspan(n);
        }
    }
}

const X25519Key& key(int which) {
    static const X25519Key keys[] = {*X25519Key::generate(), *X25519Key::generate()};
    return keys[which];
}

void records(FrameReader& reader, Connection& connection, NoiseCipher& tx, std::span<const std::uint8_t> data,
             std::size_t piece) {
    while (data.size() >= 5 && !reader.stopped()) {
        const std::uint8_t op = data[0];
        const std::uint32_t length = std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                                     std::uint32_t{data[3]} << 8 | std::uint32_t{data[4]};
        data = data.subspan(5);
        const auto given = data.first(std::min<std::size_t>(length, data.size()));
        data = data.subspan(given.size());
        if (op & 4) connection.authorizedNow = true;
        const auto kind = static_cast<std::uint8_t>((op & 3) + 1);
        if (op & 32) {
            give(reader, connection, header(kind, length), piece);
            give(reader, connection, given, piece);
            continue;
        }
        if (op & 8) {
            give(reader, connection, given, piece);
            continue;
        }
        Bytes payload(given.begin(), given.end());
        if (op & 64 && !payload.empty() && length < longestRepeat) {
            payload.reserve(length);
            while (payload.size() < length) payload.push_back(payload[payload.size() % given.size()]);
        }
        const Bytes head = header(kind, static_cast<std::uint32_t>(payload.size() + NoiseCipher::overhead));
        Bytes out = head;
        if (!tx.sealAppending(out, payload, head)) return;
        if (op & 16) out[5 + (op >> 7) * (out.size() - 6) / 2] ^= 0x01;
        give(reader, connection, out, piece);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = std::size_t{data[1]} + 1;
    Connection connection;
    FrameReader reader(false, NoiseXX(false, key(0), prologue, *X25519Key::generate()));
    reader.start(connection);
    check(connection.sent.empty());

    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    if (data[0] % 2 == 0) {
        give(reader, connection, rest, piece);
        return 0;
    }
    // The initiator's side of a genuine handshake.
    NoiseXX noise(true, key(1), prologue, *X25519Key::generate());
    Bytes m1 = header(4, 32);
    const Bytes e = noise.write().value();
    m1.insert(m1.end(), e.begin(), e.end());
    give(reader, connection, m1, piece);
    check(connection.sent.size() == 5 + 96 && noise.read(std::span(connection.sent).subspan(5)));
    const Bytes s = noise.write().value();
    Bytes m3 = header(4, static_cast<std::uint32_t>(s.size()));
    m3.insert(m3.end(), s.begin(), s.end());
    give(reader, connection, m3, piece);
    check(connection.ready && reader.handshakeComplete());
    auto ciphers = noise.split();
    check(static_cast<bool>(ciphers));
    records(reader, connection, ciphers.value().sending, rest, piece);
    return 0;
}
