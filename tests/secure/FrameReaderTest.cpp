/*
 * Feeds the frame reader with the bytes of a genuine handshake peer and records which events it
 * raises. A frame is a kind byte, a 4-byte big-endian length and a body; after the handshake the
 * body is encrypted with its header as associated data. The peer's cipher numbers its frames, so
 * they have to reach the reader in the order they were sealed. The tests cut one stream in many
 * ways, by copying and by writing in place, and then check what makes the reader stop for good.
 */
#include "secure/FrameReader.h"

#include <gtest/gtest.h>

#include "secure/X25519Key.h"

using namespace quorvel;

namespace {

// Both ends must start from the same prologue, since Noise mixes it into the handshake hash and
// the encrypted handshake messages would otherwise fail to authenticate.
const std::uint8_t prologue[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', '/', '2'};

// The highest length byte comes first: 1024 becomes 00 00 04 00.
Bytes header(std::uint8_t kind, std::uint32_t length) {
    return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes plainFrame(std::uint8_t kind, const Bytes& body) {
    Bytes out = header(kind, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// What the reader asked for, in order.
struct Recorder final : FrameReader::Events {
    // Stays false unless a test sets it, so a reader starts out under the limit for unauthorized
    // peers.
    bool authorizedNow = false;
    bool ended = false;
    // Holds whole frames with their headers, so the reader's first reply has its body at offset 5.
    Bytes sent;
    std::vector<std::pair<FrameKind, Bytes>> frames;
    std::vector<std::string> lines;
    int ready = 0, refusals = 0;

    bool authorized() const override { return authorizedNow; }
    bool reading() const override { return !ended; }
    void sendPlain(FrameKind kind, std::span<const std::uint8_t> body) override {
        const Bytes frame = plainFrame(kind.byte(), Bytes(body.begin(), body.end()));
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    void handshakeDone(NoiseCipher, Bytes, Bytes) override { ++ready; }
    void frame(FrameKind kind, Bytes payload) override { frames.emplace_back(kind, std::move(payload)); }
    void unencrypted() override { ++refusals; }
    void failed(std::string line) override { lines.push_back(std::move(line)); }
};

// A responder's reader with a genuine handshake behind it, and the peer's
// sending cipher.
struct Handshaken {
    Recorder events;
    FrameReader reader{false, NoiseXX(false, *X25519Key::generate(), prologue)};
    std::optional<NoiseCipher> tx;

    Handshaken() {
        NoiseXX peer(true, *X25519Key::generate(), prologue);
        // Kind 4 carries the handshake. The peer writes, reads the reply and writes again; only
        // after this third message can it split into its two ciphers.
        reader.feed(plainFrame(4, peer.write().value()), events);
        // The reply's 96 bytes are a 32-byte ephemeral key, the encrypted static key (32 + 16) and
        // the 16-byte tag of an empty payload.
        EXPECT_EQ(events.sent.size(), 5u + 96);
        EXPECT_TRUE(peer.read(std::span(events.sent).subspan(5)));
        reader.feed(plainFrame(4, peer.write().value()), events);
        EXPECT_EQ(events.ready, 1);
        tx = std::move(peer.split().value().sending);
    }
    Bytes sealed(std::uint8_t kind, const Bytes& payload) {
        // The length in the header includes the tag and must be final before sealing, because the
        // header is authenticated with the body. A payload of 30 bytes is announced as 46.
        const Bytes head = header(kind, static_cast<std::uint32_t>(payload.size() + NoiseCipher::overhead));
        Bytes out = head;
        EXPECT_TRUE(tx->sealAppending(out, payload, head));
        return out;
    }
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
}

}  // namespace

TEST(FrameReaderTest, framesComeOutTheSameHoweverTheBytesAreCutAndLongBodiesFillInPlace) {
    const std::vector<std::pair<FrameKind, Bytes>> expected = {
        {FrameKind::control, {'{', '}'}},
        {FrameKind::video, pattern(200 << 10, 1)},
        {FrameKind::audio, {}},
        {FrameKind::video, pattern(3, 2)},
        {FrameKind::control, pattern(40, 3)},
    };
    struct Case {
        std::size_t piece;
        bool inPlace;                  // long bodies written through bodySpace
        std::size_t fill = SIZE_MAX;   // of the room made, only this much is written, as a short read does
        bool alternate = false;        // in place and copied by turns, so left-over room is given back
    };
    for (const Case c : {Case{1, false}, Case{7, false}, Case{64 << 10, false}, Case{SIZE_MAX, false},
                         Case{5, true}, Case{100 << 10, true}, Case{1 << 20, true, 3000},
                         Case{64 << 10, true, 777, true}}) {
        SCOPED_TRACE(std::to_string(c.piece) + (c.inPlace ? " in place" : "") + " fill " + std::to_string(c.fill) +
                     (c.alternate ? " by turns" : ""));
        // Each case needs a new handshake, so that the sending and receiving counters both start
        // at zero.
        Handshaken h;
        h.events.authorizedNow = true;
        Bytes stream;
        for (const auto& [kind, payload] : expected) {
            const Bytes f = h.sealed(kind.byte(), payload);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        std::span<const std::uint8_t> rest(stream);
        for (bool turn = false; !rest.empty(); turn = !turn) {
            // Writing in place is possible only inside a body, so headers go through feed. When
            // alternating, every second turn uses feed even in the middle of a body.
            if (c.inPlace && h.reader.bodyLeft() > 0 && !(c.alternate && turn)) {
                const auto into = h.reader.bodySpace(std::min(rest.size(), c.piece));
                // The room must end with the body, or a direct write could swallow the next
                // frame's header.
                ASSERT_LE(into.size(), h.reader.bodyLeft());
                const std::size_t n = std::min(into.size(), c.fill);
                std::copy_n(rest.begin(), n, into.begin());
                rest = rest.subspan(n);
                // Reports the bytes really written, which may be fewer than the room made: with a
                // fill of 3000, each turn reports at most 3000.
                h.reader.bodyFilled(n, h.events);
            } else {
                const std::size_t n = std::min({rest.size(), c.piece, c.fill});
                h.reader.feed(rest.first(n), h.events);
                rest = rest.subspan(n);
            }
        }
        EXPECT_EQ(h.events.frames, expected);
        EXPECT_TRUE(h.events.lines.empty());
        EXPECT_EQ(h.reader.bodyLeft(), 0u);
    }
}

TEST(FrameReaderTest, aStopEndsReadingAndALongClaimedBodyMakesRoomOnlyAsItsBytesCome) {
    // A claimed 128 MiB body is allowed, but room is made a piece at a time.
    Handshaken h;
    h.events.authorizedNow = true;
    // Only the header is fed, so the whole claimed length is still outstanding.
    h.reader.feed(header(2, FrameReader::maxFrameLength), h.events);
    EXPECT_EQ(h.reader.bodyLeft(), FrameReader::maxFrameLength);
    EXPECT_EQ(h.reader.bodySpace(1 << 20).size(), std::size_t{1} << 20);
    // The outstanding length falls by the 10 bytes reported, not by the 1 MiB of room.
    h.reader.bodyFilled(10, h.events);
    EXPECT_EQ(h.reader.bodyLeft(), FrameReader::maxFrameLength - 10);

    struct Case {
        const char* name;
        std::function<void(Handshaken&)> act;
        std::size_t lines, refusals;
    };
    const Case cases[] = {
        {"length above the unauthorized limit",
         [](Handshaken& h) { h.reader.feed(header(1, FrameReader::maxUnauthorizedControlLength + 1), h.events); }, 1,
         0},
        {"altered body",
         [](Handshaken& h) {
             Bytes f = h.sealed(1, pattern(30, 4));
             // Index 9 is the fifth byte of the body, behind the 5-byte header, so the frame keeps
             // its length but fails authentication.
             f[9] ^= 1;
             h.reader.feed(f, h.events);
         },
         1, 0},
        {"the connection ended by a frame's handler",
         [](Handshaken& h) {
             h.reader.feed(h.sealed(1, pattern(4, 5)), h.events);
             // From here on reading() answers false. That is an ordinary end, so no failure line
             // is expected.
             h.events.ended = true;
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handshaken h;
        c.act(h);
        // Counted beforehand, because the last case has already delivered one valid frame.
        const auto frames = h.events.frames.size();
        // A well-formed frame after the stop is not looked at.
        h.reader.feed(h.sealed(1, pattern(4, 6)), h.events);
        EXPECT_EQ(h.events.frames.size(), frames);
        EXPECT_EQ(h.events.lines.size(), c.lines);
        // A stopped reader must offer no room either, or the in-place path would go on taking
        // bytes.
        EXPECT_TRUE(h.reader.bodySpace(100).empty());
    }

    // The older protocol's plain control header: refused, its body never read.
    Recorder events;
    // No handshake has taken place here, so a control frame arrives while only kind 4 is
    // acceptable.
    FrameReader reader(false, NoiseXX(false, *X25519Key::generate(), prologue));
    reader.feed(plainFrame(1, pattern(20, 7)), events);
    // Even a frame of the handshake kind gets no answer now, and the refusal is reported only
    // once.
    reader.feed(plainFrame(4, pattern(32, 8)), events);
    EXPECT_EQ(events.refusals, 1);
    EXPECT_TRUE(events.lines.empty());
    EXPECT_TRUE(events.sent.empty());
    EXPECT_TRUE(reader.stopped());
}
