// What the secure channel costs against the cryptography it is made of, in
// the same run:
// - NoiseCipher seal + open of one frame against a bare AES-256-GCM
//   encrypt + decrypt with the library (same key, nonce layout, header as
//   associated data, output buffers prepared once): the transport should
//   cost no more than the cipher itself.
// - A whole handshake, both sides in one process, against the six bare
//   X25519 agreements it needs (three per side), the floor of the pattern.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "secure/NoiseCipher.h"
#include "secure/NoiseXX.h"
#include "support/Ratio.h"

using namespace quorvel;

namespace {

const std::array<std::uint8_t, 32> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t header[5] = {0x02, 0x00, 0x01, 0x00, 0x10};
const std::uint8_t prologue[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', '/', '2'};

Bytes payloadOf(std::size_t size) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 13);
    return p;
}

// Seal, then open the sealed buffer where it lies, as a connection opens the
// frame body it has just received.
void sealOpen(benchmark::State& state) {
    Bytes payload = payloadOf(static_cast<std::size_t>(state.range(0)));
    NoiseCipher tx(key), rx(key);
    for (auto _ : state) {
        auto sealed = tx.seal(payload, header);
        auto opened = rx.open(std::move(sealed).value(), header);
        benchmark::DoNotOptimize(opened.value().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same with open writing the plaintext into a buffer of its own.
void sealOpenCopying(benchmark::State& state) {
    Bytes payload = payloadOf(static_cast<std::size_t>(state.range(0)));
    NoiseCipher tx(key), rx(key);
    for (auto _ : state) {
        auto sealed = tx.seal(payload, header);
        auto opened = rx.open(Crypto::ByteView(sealed.value()), header);
        benchmark::DoNotOptimize(opened.value().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void bareGcm(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    Bytes payload = payloadOf(size);
    Bytes sealed(size + 16), opened(size);
    using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    Ctx enc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free), dec(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(enc.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::uint8_t nonce[12] = {};
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
        ++n;
        int len = 0;
        EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(enc.get(), nullptr, &len, header, sizeof header);
        EVP_EncryptUpdate(enc.get(), sealed.data(), &len, payload.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(enc.get(), sealed.data() + size, &len);
        EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + size);
        EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(dec.get(), nullptr, &len, header, sizeof header);
        EVP_DecryptUpdate(dec.get(), opened.data(), &len, sealed.data(), static_cast<int>(size));
        EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + size);
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec.get(), opened.data() + size, &len));
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t sizes[] = {1024, 65536, 1048576};

BENCHMARK(sealOpen)->Arg(sizes[0])->Arg(sizes[1])->Arg(sizes[2]);
BENCHMARK(sealOpenCopying)->Arg(sizes[0])->Arg(sizes[1])->Arg(sizes[2]);
BENCHMARK(bareGcm)->Arg(sizes[0])->Arg(sizes[1])->Arg(sizes[2]);

// The three messages and both splits.
bool shake(NoiseXX& initiator, NoiseXX& responder) {
    (void)responder.read(initiator.write().value());
    (void)initiator.read(responder.write().value());
    (void)responder.read(initiator.write().value());
    return initiator.split().ok() && responder.split().ok();
}

void handshake(benchmark::State& state) {
    X25519Key a = *X25519Key::generate(), b = *X25519Key::generate();
    for (auto _ : state) {
        // Fresh ephemeral keys, as every real connection makes them.
        NoiseXX initiator(true, a, prologue), responder(false, b, prologue);
        benchmark::DoNotOptimize(shake(initiator, responder));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(handshake);

// The same with the ephemeral keys made beforehand, to show what their
// generation adds.
void handshakeWithGivenEphemerals(benchmark::State& state) {
    X25519Key a = *X25519Key::generate(), b = *X25519Key::generate();
    X25519Key ea = *X25519Key::generate(), eb = *X25519Key::generate();
    for (auto _ : state) {
        NoiseXX initiator(true, a, prologue, ea), responder(false, b, prologue, eb);
        benchmark::DoNotOptimize(shake(initiator, responder));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(handshakeWithGivenEphemerals);

// Six agreements between keys the library already holds: ee, es, se on each side.
void bareAgreements(benchmark::State& state) {
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    auto gen = [] { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free); };
    Key keys[4] = {gen(), gen(), gen(), gen()};
    for (auto _ : state) {
        for (int i = 0; i < 6; ++i) {
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
                EVP_PKEY_CTX_new_from_pkey(nullptr, keys[i % 2].get(), nullptr), EVP_PKEY_CTX_free);
            std::uint8_t out[32];
            std::size_t len = sizeof out;
            EVP_PKEY_derive_init(ctx.get());
            EVP_PKEY_derive_set_peer(ctx.get(), keys[2 + (i / 2) % 2].get());
            EVP_PKEY_derive(ctx.get(), out, &len);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(bareAgreements);

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::Pair> pairs;
    for (auto size : sizes) {
        std::string arg = "/" + std::to_string(size);
        std::string label = std::to_string(size / 1024) + " KiB";
        pairs.push_back({"NoiseCipher seal+open vs bare AES-256-GCM, " + label, "sealOpen" + arg,
                         "bareGcm" + arg});
        pairs.push_back({"NoiseCipher seal+open (own output buffer) vs bare AES-256-GCM, " + label,
                         "sealOpenCopying" + arg, "bareGcm" + arg});
    }
    pairs.push_back({"handshake (both sides) vs 6 bare X25519 agreements", "handshake", "bareAgreements"});
    pairs.push_back({"handshake with given ephemerals vs 6 bare X25519 agreements",
                     "handshakeWithGivenEphemerals", "bareAgreements"});
    return bench::runWithRatios(argc, argv, pairs);
}
