// Our handshake and transport cipher against dissononce, an implementation of
// the Noise Protocol Framework that nobody here wrote (Debian's
// python3-dissononce), run as a child process that speaks lines over pipes.
// CI installs it; when it is missing these tests fail rather than skip.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secure/NoiseTesting.h"
#include "secure/NoiseXX.h"
#include "support/ChildProcess.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr const char* python = "/usr/bin/python3";
constexpr int answerTimeoutMs = 20000;

// The peer script with its two pipes. Lines go in and come out whole.
class PythonPeer {
public:
    explicit PythonPeer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> all = {python, QUORVEL_NOISE_PEER};
        all.insert(all.end(), args.begin(), args.end());
        child_ = ChildProcess(Launch{.argv = all, .in = in[0], .out = out[1], .showErrors = true});
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
        if (!child_.started()) ADD_FAILURE() << "cannot start " << python << ": " << std::strerror(errno);
    }
    // Handed on whole: its descriptors have one owner.
    PythonPeer(PythonPeer&& other) noexcept
        : child_(std::move(other.child_)),
          toPeer_(std::exchange(other.toPeer_, -1)),
          fromPeer_(std::exchange(other.fromPeer_, -1)),
          buffer_(std::move(other.buffer_)) {}
    PythonPeer& operator=(PythonPeer&&) = delete;
    ~PythonPeer() {
        closeInput();
        if (fromPeer_ >= 0) ::close(fromPeer_);
        child_.stop(SIGKILL);
    }

    void send(const std::string& line) {
        std::string all = line + "\n";
        std::size_t done = 0;
        while (toPeer_ >= 0 && done < all.size()) {
            ssize_t n = ::write(toPeer_, all.data() + done, all.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ADD_FAILURE() << "peer stopped reading";
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The next line, or none if the peer closed its output or took too long.
    std::optional<std::string> line() {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{fromPeer_, POLLIN, 0};
            if (fromPeer_ < 0 || ::poll(&p, 1, answerTimeoutMs) <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The value after `word` on the next line; a failure if the line is another.
    std::string expect(const std::string& word) {
        auto got = line();
        if (!got) {
            ADD_FAILURE() << "peer gave no '" << word << "' line";
            return {};
        }
        if (got->rfind(word + " ", 0) != 0) {
            ADD_FAILURE() << "expected '" << word << " …', peer said: " << *got;
            return {};
        }
        return got->substr(word.size() + 1);
    }

    // Ends the session; the peer's exit status.
    int quit() {
        send("quit");
        closeInput();
        const auto status = child_.wait();
        if (!status || *status < 0) return -1;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
    }

private:
    void closeInput() {
        if (toPeer_ >= 0) ::close(toPeer_);
        toPeer_ = -1;
    }

    ChildProcess child_;
    int toPeer_ = -1, fromPeer_ = -1;
    std::string buffer_;
};

std::string hexOrDash(std::span<const std::uint8_t> b) { return b.empty() ? "-" : hex(b); }
Bytes fromHexOrDash(const std::string& s) { return s == "-" ? Bytes{} : unhex(s); }

// Fixed keys on both sides (SHA-256 of their names), so the messages of two
// runs can be compared.
const char* initiatorStatic = "483ac9dccb949b68b5403dc4e275aa970eb9d806dcbef2ffe4e48871d4ceecee";
const char* initiatorEphemeral = "620be318ccfe9b1685ba2954a24c1b57f2cec0e57e5e2e0ae7c831e91d14309f";
const char* responderStatic = "3b89c555c37e6ed93a5a7a6226b02a3a276fa974d6a963b0ccd654b04365d89a";
const char* responderEphemeral = "4f59b20a2e70ef843c89814a5b15c851882fccafd2ffbde0f825b60d0f90f5ae";

struct Transcript {
    Bytes m1, m2, m3;
    std::string hash;
};

class NoiseInteropTest : public ::testing::Test {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

    static PythonPeer start(bool peerInitiates, std::string_view peerPrologue = prologue) {
        PythonPeer peer({peerInitiates ? "initiator" : "responder",
                         peerInitiates ? initiatorStatic : responderStatic,
                         peerInitiates ? initiatorEphemeral : responderEphemeral,
                         hexOrDash(bytes(peerPrologue))});
        auto first = peer.line();
        EXPECT_EQ(first.value_or("(nothing)"), "ready")
            << "the dissononce peer did not start; is python3-dissononce installed?";
        return peer;
    }

    // One whole session with our side in one role and dissononce in the
    // other: handshake, then frames both ways with header-like associated data.
    static Transcript session(bool weInitiate) {
        PythonPeer peer = start(!weInitiate);
        NoiseXX ours(weInitiate, keyFromHex(weInitiate ? initiatorStatic : responderStatic),
                     bytes(prologue),
                     keyFromHex(weInitiate ? initiatorEphemeral : responderEphemeral));
        Transcript t;
        Bytes* messages[] = {&t.m1, &t.m2, &t.m3};
        for (int i = 0; i < 3; ++i) {
            bool ourTurn = (i % 2 == 0) == weInitiate;
            if (ourTurn) {
                auto written = ours.write();
                EXPECT_TRUE(written.ok()) << "write " << i + 1 << ": " << written.error().text();
                if (!written) return t;
                *messages[i] = written.value();
                peer.send("msg " + hex(*messages[i]));
            } else {
                *messages[i] = fromHexOrDash(peer.expect("msg"));
                auto read = ours.read(*messages[i]);
                EXPECT_TRUE(read.ok()) << "read " << i + 1 << ": " << read.error().text();
                if (!read) return t;
                EXPECT_TRUE(read.value().empty());
            }
        }
        EXPECT_EQ(t.m1.size(), 32u);
        EXPECT_EQ(t.m2.size(), 96u);
        EXPECT_EQ(t.m3.size(), 64u);
        EXPECT_TRUE(ours.finished());
        t.hash = peer.expect("hash");
        EXPECT_EQ(t.hash, hex(ours.h()));
        auto ourPublic = keyFromHex(weInitiate ? initiatorStatic : responderStatic).publicKey();
        auto theirPublic = keyFromHex(weInitiate ? responderStatic : initiatorStatic).publicKey();
        EXPECT_EQ(peer.expect("remote"), hex(ourPublic));
        EXPECT_EQ(ours.remoteStatic(), theirPublic);

        auto split = ours.split();
        EXPECT_TRUE(split.ok());
        if (!split) return t;
        auto& [sending, receiving] = split.value();
        Bytes big(65536 + 7);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
        struct Frame {
            Bytes header;
            Bytes payload;
        } frames[] = {
            {{0x01, 0x00, 0x00, 0x00, 0x1e}, bytesOf("{\"hello\":{\"known\":true}}")},
            {{0x03, 0x00, 0x00, 0x00, 0x10}, Bytes{}},
            {{0x02, 0x00, 0x01, 0x00, 0x17}, big},
        };
        for (const auto& f : frames) {
            // Ours to theirs.
            auto sealed = sending.seal(f.payload, f.header);
            EXPECT_TRUE(sealed.ok());
            if (!sealed) return t;
            peer.send("open " + hex(f.header) + " " + hexOrDash(sealed.value()));
            EXPECT_EQ(peer.expect("opened"), hexOrDash(f.payload));
            // Theirs to ours.
            peer.send("seal " + hex(f.header) + " " + hexOrDash(f.payload));
            Bytes box = fromHexOrDash(peer.expect("sealed"));
            auto opened = receiving.open(box, f.header);
            EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().text());
            if (opened) {
                EXPECT_EQ(opened.value(), f.payload);
            }
        }
        // The associated data is bound: another header does not open, on either side.
        auto sealed = sending.seal(bytes("x"), Bytes{0x01, 0, 0, 0, 0x11});
        peer.send("open 0100000012 " + hex(sealed.value()));
        EXPECT_EQ(peer.line().value_or("").rfind("error", 0), 0u);
        EXPECT_EQ(peer.quit(), 0);
        return t;
    }
};

}  // namespace

TEST_F(NoiseInteropTest, weInitiateAgainstTheirResponder) { session(true); }

TEST_F(NoiseInteropTest, weRespondToTheirInitiator) { session(false); }

TEST_F(NoiseInteropTest, bothImplementationsWriteTheSameBytesGivenTheSameKeys) {
    // In the first run we wrote messages 1 and 3, in the second message 2:
    // with the same keys every message and the hash must come out the same
    // whoever wrote it.
    Transcript weInitiated = session(true);
    Transcript weResponded = session(false);
    EXPECT_FALSE(weInitiated.m1.empty());
    EXPECT_EQ(hex(weInitiated.m1), hex(weResponded.m1));
    EXPECT_EQ(hex(weInitiated.m2), hex(weResponded.m2));
    EXPECT_EQ(hex(weInitiated.m3), hex(weResponded.m3));
    EXPECT_EQ(weInitiated.hash, weResponded.hash);
}

TEST_F(NoiseInteropTest, aPrologueThatDiffersInOneByteFailsAtMessage2) {
    PythonPeer peer = start(false, "Quorvel/3");
    NoiseXX ours(true, keyFromHex(initiatorStatic), bytes(prologue), keyFromHex(initiatorEphemeral));
    peer.send("msg " + hex(ours.write().value()));
    auto read = ours.read(fromHexOrDash(peer.expect("msg")));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), NoiseError(Crypto::Error::authenticationFailure));
}
