/*
 * Runs one side of the three-message handshake as a state machine: step_ counts the messages done
 * and decides whose turn it is and which keys a message carries. Write and read mirror each other,
 * and both feed the same bytes in the same order into two running values, the hash h_ and the
 * chaining key ck_. Each key agreement goes through mixKey, which renews ck_ and the cipher, while
 * encryptAndHash and decryptAndHash bind each sealed part to all that came before. After the third
 * message, split derives the transport ciphers from ck_.
 */
#include "secure/NoiseXX.h"

#include <algorithm>

namespace quorvel {

namespace {

// 32 key bytes and a 16-byte tag make 48; message 2 with an empty payload is thus 32 + 48 + 16 =
// 96 bytes.
constexpr std::size_t sealedKeyLength = X25519Key::keyLength + NoiseCipher::overhead;

std::span<const std::uint8_t, 32> keyOf(const Crypto::Secret& secret) {
    return std::span<const std::uint8_t, 32>(secret.data(), Crypto::Secret::size());
}

Crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

NoiseXX::NoiseXX(bool initiator, X25519Key identity, Crypto::ByteView prologue,
                 std::optional<X25519Key> ephemeral)
    : initiator_(initiator), s_(std::move(identity)), e_(std::move(ephemeral)) {
    // The name is shorter than a hash, so it is used as is, padded with zeros.
    static_assert(protocolName.size() <= std::tuple_size_v<Crypto::Digest>);
    // The name fills 28 bytes. The chaining key starts from the same value as the hash, before the
    // prologue goes in.
    std::ranges::copy(bytesOf(protocolName), h_.begin());
    ck_ = Crypto::Secret(h_);
    if (!e_) e_ = X25519Key::generate();
    // A constructor cannot return an error, so it is kept for write, read and split to report.
    // While broken_ is empty, e_ is therefore set, and they may dereference it.
    if (!e_ || !mixHash(prologue)) broken_ = Crypto::Error::libraryFailure;
}

bool NoiseXX::mixHash(Crypto::ByteView data) {
    auto next = Crypto::sha256({h_, data});
    if (!next) return false;
    h_ = *next;
    return true;
}

std::optional<Crypto::Secret> NoiseXX::mac(Crypto::ByteView key,
                                           std::initializer_list<Crypto::ByteView> data) {
    return Crypto::hmacSha256(key, data);
}

// HKDF with two outputs: the first HMAC condenses the input into a temporary key, and the second
// output also covers the first. An empty input is allowed; split uses one.
std::optional<std::pair<Crypto::Secret, Crypto::Secret>> NoiseXX::hkdf(
    const Crypto::Secret& chainingKey, Crypto::ByteView inputKeyMaterial) {
    static constexpr std::uint8_t one[] = {0x01};
    static constexpr std::uint8_t two[] = {0x02};
    auto temp = mac(chainingKey.view(), {inputKeyMaterial});
    if (!temp) return std::nullopt;
    auto out1 = mac(temp->view(), {one});
    if (!out1) return std::nullopt;
    auto out2 = mac(temp->view(), {out1->view(), two});
    if (!out2) return std::nullopt;
    return std::pair{*out1, *out2};
}

std::optional<NoiseError> NoiseXX::mixKey(const X25519Key& own,
                                          const std::optional<PublicKey>& remote) {
    if (!remote) return NoiseFailure::wrongState;
    auto dh = own.agree(*remote);
    if (!dh) return dh.error();
    // A low-order peer key agrees to zero with any key: nothing secret would
    // enter the chain. The library refuses such keys itself; this is the
    // check that holds whatever the library does.
    if (dh.value().isZero()) return NoiseFailure::badMessage;
    // Both ends reach the same secret, each from its own private key and the other's public key,
    // and so the same ck_ and cipher. The new cipher counts from 0 again, which is sound because
    // its key is new.
    auto keys = hkdf(ck_, dh.value().view());
    if (!keys) return Crypto::Error::libraryFailure;
    ck_ = keys->first;
    cipher_.emplace(keyOf(keys->second));
    return std::nullopt;
}

std::optional<NoiseError> NoiseXX::encryptAndHash(Bytes& out, Crypto::ByteView plaintext) {
    std::size_t start = out.size();
    if (cipher_) {
        // The additional data is the hash before this part is mixed in; the reader has the same
        // value when it opens the part.
        auto sealed = cipher_->sealAppending(out, plaintext, h_);
        if (!sealed) return sealed.error();
    } else {
        out.insert(out.end(), plaintext.begin(), plaintext.end());
    }
    // Hashes just what was appended, in its sealed form. In message 3 the sealed key takes bytes 0
    // to 47, so the payload's turn starts at 48.
    if (!mixHash(Crypto::ByteView(out).subspan(start))) return Crypto::Error::libraryFailure;
    return std::nullopt;
}

NoiseResult<Bytes> NoiseXX::decryptAndHash(Crypto::ByteView ciphertext) {
    Bytes plaintext;
    if (cipher_) {
        auto opened = cipher_->open(ciphertext, h_);
        if (!opened) return opened.error();
        plaintext = std::move(opened).value();
    } else {
        plaintext.assign(ciphertext.begin(), ciphertext.end());
    }
    // Must follow the opening, which needs the old hash, and must take the ciphertext, since that
    // is what the writer hashed.
    if (!mixHash(ciphertext)) return Crypto::Error::libraryFailure;
    return plaintext;
}

NoiseResult<Bytes> NoiseXX::write(Crypto::ByteView payload) {
    if (broken_) return *broken_;
    bool ourTurn = initiator_ ? step_ % 2 == 0 : step_ % 2 == 1;
    // The parity alone would let the responder write again at step 3, so finished() is checked
    // too.
    if (finished() || !ourTurn) return NoiseFailure::wrongState;

    Bytes out;
    out.reserve(X25519Key::keyLength + sealedKeyLength + payload.size() + NoiseCipher::overhead);
    if (step_ <= 1) {  // message 1 (initiator) or 2 (responder): e, then ee in message 2
        const PublicKey& e = e_->publicKey();
        out.insert(out.end(), e.begin(), e.end());
        if (!mixHash(e)) return Crypto::Error::libraryFailure;
        if (step_ == 1) {
            if (auto error = mixKey(*e_, re_)) return *error;
        }
    }
    if (step_ >= 1) {  // message 2 (responder: s, es) or 3 (initiator: s, se)
        // In message 3 this is sealed with the cipher left over from message 2, whose payload used
        // counter 0, so the key goes out under counter 1.
        if (auto error = encryptAndHash(out, s_.publicKey())) return *error;
        if (auto error = mixKey(s_, re_)) return *error;
    }
    if (auto error = encryptAndHash(out, payload)) return *error;
    ++step_;
    return out;
}

NoiseResult<Bytes> NoiseXX::read(Crypto::ByteView message) {
    if (broken_) return *broken_;
    bool theirTurn = initiator_ ? step_ % 2 == 1 : step_ % 2 == 0;
    if (finished() || !theirTurn) return NoiseFailure::wrongState;

    Crypto::ByteView rest = message;
    if (step_ <= 1) {  // message 1 (at the responder) or 2 (at the initiator): re, then ee
        if (rest.size() < X25519Key::keyLength) return NoiseFailure::badMessage;
        PublicKey re{};
        std::ranges::copy(rest.first(X25519Key::keyLength), re.begin());
        rest = rest.subspan(X25519Key::keyLength);
        re_ = re;
        if (!mixHash(re)) return Crypto::Error::libraryFailure;
        if (step_ == 1) {
            if (auto error = mixKey(*e_, re_)) return *error;
        }
    }
    if (step_ >= 1) {  // message 2 (at the initiator: rs, es) or 3 (at the responder: rs, se)
        // Checked before first() and subspan(), whose behaviour is undefined beyond the end of the
        // span.
        if (rest.size() < sealedKeyLength) return NoiseFailure::badMessage;
        auto rs = decryptAndHash(rest.first(sealedKeyLength));
        if (!rs) return rs.error();
        rest = rest.subspan(sealedKeyLength);
        PublicKey remote{};
        std::ranges::copy(rs.value(), remote.begin());
        // Set before the payload has been opened. It is the payload's tag that shows the peer
        // holds the matching private key, so rely on this value only once read has succeeded.
        remoteStatic_ = remote;
        if (auto error = mixKey(*e_, remoteStatic_)) return *error;
    }
    // In message 1 the rest may be empty and gives an empty payload; later, anything shorter than
    // a tag comes back as badMessage.
    auto payload = decryptAndHash(rest);
    if (!payload) return payload.error();
    ++step_;
    return payload;
}

NoiseResult<NoiseXX::Transport> NoiseXX::split() const {
    if (broken_) return *broken_;
    if (!finished()) return NoiseFailure::wrongState;
    auto keys = hkdf(ck_, {});
    if (!keys) return Crypto::Error::libraryFailure;
    // Both ciphers start at counter 0, and a second call would yield the same keys again, so use
    // the result of one call only.
    NoiseCipher first(keyOf(keys->first)), second(keyOf(keys->second));
    if (initiator_) return Transport{std::move(first), std::move(second)};
    // Swapped for the responder, so that what one side sends with is what the other receives with.
    return Transport{std::move(second), std::move(first)};
}

}  // namespace quorvel
