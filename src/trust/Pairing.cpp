#include "trust/Pairing.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "secure/Crypto.h"
#include "secure/PeerConnection.h"
#include "base/Log.h"
#include "trust/Trust.h"

namespace quorvel {

namespace {

Crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::shared_ptr<Pairing> Pairing::make(std::shared_ptr<PeerConnection> pc, DeviceInfo peer, bool initiator,
                                       std::shared_ptr<Trust> trust, Done done) {
    if (!trust) trust = Trust::shared();
    std::shared_ptr<Pairing> self(
        new Pairing(std::move(pc), std::move(peer), initiator, std::move(trust), std::move(done)));
    auto& main = *MainQueue::get();
    if (self->mine_.empty()) {
        // Without a secret nonce the code would be predictable: no pairing.
        // Ended from the queue, so that `done` never runs inside make().
        main.async(weakly(self, [](Pairing& p) { p.fail(); }));
        return self;
    }
    if (!initiator) {
        if (auto c = commit(self->pc_->binding(), self->mine_)) {
            self->pc_->send(Control::PairStart{*c});
        } else {
            main.async(weakly(self, [](Pairing& p) { p.fail(); }));
        }
    }
    main.after(timeout, weakly(self, [](Pairing& p) { p.fail(); }));
    return self;
}

Pairing::Pairing(std::shared_ptr<PeerConnection> pc, DeviceInfo peer, bool initiator, std::shared_ptr<Trust> trust,
                 Done done)
    : pc_(std::move(pc)),
      peer_(std::move(peer)),
      trust_(std::move(trust)),
      initiator_(initiator),
      done_(std::move(done)) {
    keyChanged_ = trust_->knows(peer_.id) && !trust_->isTrusted(pc_->remoteKey(), peer_.id);
    mine_.resize(nonceLength);
    if (!Crypto::randomBytes(mine_)) mine_.clear();
}

std::optional<Bytes> Pairing::commit(ByteView a, ByteView b) {
    auto digest = Crypto::sha256({bytesOf(commitLabel), a, b});
    if (!digest) return std::nullopt;
    return Bytes(digest->begin(), digest->end());
}

std::optional<std::string> Pairing::deriveCode(ByteView binding, ByteView initiatorNonce, ByteView responderNonce) {
    auto digest = Crypto::sha256({bytesOf(codeLabel), binding, initiatorNonce, responderNonce});
    if (!digest) return std::nullopt;
    return codeOf(*digest);
}

std::string Pairing::codeOf(ByteView digest) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) value = value << 8 | digest[i];
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
    return text;
}

void Pairing::handle(const Control& message) {
    if (finished_) return;
    if (acted(message)) return;
    Log::info("Kopplung: unerwartete Nachricht");
    fail();
}

// The step the message stands for, when it is this side's next one; false for
// everything out of turn, of the wrong role or length, or no pairing message.
bool Pairing::acted(const Control& message) {
    if (const auto* start = message.as<Control::PairStart>()) {
        if (!initiator_ || commitment_ || start->commit.size() != nonceLength) return false;
        commitment_ = start->commit;
        pc_->send(Control::PairNonce{mine_});
        return true;
    }
    if (const auto* nonce = message.as<Control::PairNonce>()) {
        if (initiator_ || code_ || nonce->value.size() != nonceLength) return false;
        pc_->send(Control::PairReveal{mine_});
        setCode(nonce->value, mine_);
        return true;
    }
    if (const auto* reveal = message.as<Control::PairReveal>()) {
        if (!initiator_ || code_ || reveal->value.size() != nonceLength) return false;
        // A responder that reveals another nonce than it committed to chose
        // it after seeing ours.
        auto expected = commit(pc_->binding(), reveal->value);
        if (commitment_ && expected && *expected == *commitment_) {
            setCode(mine_, reveal->value);
        } else {
            fail();
        }
        return true;
    }
    if (message.is<Control::PairConfirm>()) {
        if (!code_ || remoteConfirmed_) return false;
        remoteConfirmed_ = true;
        complete();
        return true;
    }
    return false;
}

void Pairing::setCode(ByteView initiatorNonce, ByteView responderNonce) {
    code_ = deriveCode(pc_->binding(), initiatorNonce, responderNonce);
    if (!code_) return fail();
    changed();
}

void Pairing::confirm() {
    if (!code_ || confirmed_ || finished_) return;
    auto keep = shared_from_this();
    confirmed_ = true;
    pc_->send(Control::PairConfirm{});
    complete();
    changed();
}

void Pairing::cancel() { fail(); }

void Pairing::complete() {
    if (!confirmed_ || !remoteConfirmed_) return;
    // Without the peer's key there is nothing to remember; the time limit
    // then ends the pairing.
    const auto& key = pc_->remoteKey();
    if (!key) return;
    // Only now may the peer stream: until both users confirmed it is a
    // stranger, and a stranger's frames stay small.
    pc_->setAuthorized(true);
    trust_->add(*key, peer_);
    if (!finished_) end(true);
}

void Pairing::fail() {
    if (!finished_) end(false);
}

void Pairing::end(bool success) {
    // `done` lets go of the pairing (the gate drops it); the rest of this call
    // still needs it.
    auto keep = shared_from_this();
    finished_ = true;
    if (done_) done_(success);
    changed();
}

void Pairing::changed() {
    if (onChange) onChange();
}

}  // namespace quorvel
