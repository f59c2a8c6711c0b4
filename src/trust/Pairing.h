#pragma once
// Pairing with a computer that is not trusted yet, over a connection whose
// handshake has completed. Both sides derive a six-digit code from the
// handshake's binding and two nonces; each user compares the code on both
// screens and confirms, and then each side stores the other's static key.
//
// The nonces travel commit-then-reveal, so that neither side can pick its
// nonce after seeing the other's (I initiator, R responder):
//
//   R  on creation     pairStart(commit)   commit = SHA-256("Quorvel commit" | binding | nonceR)
//   I  on pairStart    pairNonce(nonceI)
//   R  on pairNonce    pairReveal(nonceR), then the code
//   I  on pairReveal   the code, once the reveal matches the commitment
//   both on confirm    pairConfirm; done when both have confirmed
//
//   code = first 8 bytes of SHA-256("Quorvel code" | binding | nonceI | nonceR),
//          big-endian, modulo 1000000, six digits with leading zeros
//
// A man in the middle runs two handshakes and so leaves two bindings: the two
// users see different codes.
//
// Main queue only. `done` runs exactly once, with the outcome; after that
// every message, confirm() and cancel() is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/dispatch/Time.h"
#include "protocol/Bytes.h"
#include "protocol/Control.h"

namespace quorvel {

class PeerConnection;
class Trust;

class Pairing : public std::enable_shared_from_this<Pairing> {
public:
    using ByteView = std::span<const std::uint8_t>;
    using Done = std::function<void(bool success)>;

    static constexpr std::size_t nonceLength = 32;
    // The whole exchange, both users' confirmations included.
    static constexpr Seconds timeout = 120;
    static constexpr std::string_view commitLabel = "Quorvel commit";
    static constexpr std::string_view codeLabel = "Quorvel code";

    // `peer` is the other computer as its hello described it, already cleaned.
    // The responder sends its commitment at once. `trust` nullptr: the shared
    // store.
    static std::shared_ptr<Pairing> make(std::shared_ptr<PeerConnection> pc, DeviceInfo peer, bool initiator,
                                         std::shared_ptr<Trust> trust, Done done);
    Pairing(const Pairing&) = delete;
    Pairing& operator=(const Pairing&) = delete;

    // SHA-256 of the commitment label, a and b; none only when the library fails.
    static std::optional<Bytes> commit(ByteView a, ByteView b);
    // The code both sides show; none only when the library fails.
    static std::optional<std::string> deriveCode(ByteView binding, ByteView initiatorNonce, ByteView responderNonce);
    // Six digits from the first eight bytes of a digest.
    static std::string codeOf(ByteView digest);

    // Every control message that arrives on the connection while pairing.
    void handle(const Control& message);
    // The local user says the codes match. Nothing before there is a code.
    void confirm();
    // The local user refuses, or the connection has ended.
    void cancel();

    const DeviceInfo& peer() const { return peer_; }
    // The trust store knows this id, but with another key.
    bool keyChanged() const { return keyChanged_; }
    const std::optional<std::string>& code() const { return code_; }
    bool confirmed() const { return confirmed_; }
    bool finished() const { return finished_; }
    bool initiator() const { return initiator_; }
    const std::shared_ptr<PeerConnection>& connection() const { return pc_; }

    // After every change the panel shows.
    std::function<void()> onChange;

private:
    Pairing(std::shared_ptr<PeerConnection> pc, DeviceInfo peer, bool initiator, std::shared_ptr<Trust> trust,
            Done done);

    bool acted(const Control& message);
    void setCode(ByteView initiatorNonce, ByteView responderNonce);
    void complete();
    void fail();
    void end(bool success);
    void changed();

    const std::shared_ptr<PeerConnection> pc_;
    const DeviceInfo peer_;
    const std::shared_ptr<Trust> trust_;
    const bool initiator_;
    const Done done_;
    bool keyChanged_ = false;
    Bytes mine_;
    std::optional<Bytes> commitment_;  // the responder's, held by the initiator
    std::optional<std::string> code_;
    bool confirmed_ = false;
    bool remoteConfirmed_ = false;
    bool finished_ = false;
};

}  // namespace quorvel
