// An accepting connection's reading loop fed with a peer's bytes through an
// in-memory stream. The first input byte picks how:
//
//   even  the rest is the stream as it arrives, from the first header on
//   odd   a genuine handshake runs first, then the rest is a list of records
//         that the fuzzer turns into frames:
//
//           op (1)  length (2, big-endian)  payload (length)
//
//         op bits 0-1: kind (control, video, audio, handshake);
//         bit 2: authorize the connection before this frame;
//         bit 3: write the payload as it is instead of sealing it;
//         bit 4: flip one bit of the sealed frame.
//
// Every input must end the connection; one that leaves it hanging aborts.

#include <condition_variable>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "MemoryTransport.h"
#include "platform/dispatch/VirtualTime.h"
#include "secure/PeerConnection.h"
#include "system/Log.h"
#include "trust/Trust.h"

using namespace quorvel;

namespace {

struct Setup {
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    std::shared_ptr<Trust> trust;

    Setup() {
        static const auto home =
            std::filesystem::temp_directory_path() / ("quorvel-fuzz-peer-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        });
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        Log::Testing::setMirror([](std::string_view) {});
        Time::use(time);
        trust = std::make_shared<Trust>(home / "trust");
    }
};

struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

const std::uint8_t prologue[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', '/', '2'};

Bytes header(std::uint8_t kind, std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    return {kind, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
    Bytes out = header(kind, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Waits for the connection to end, letting virtual time pass for the delayed
// end of a refusal.
void awaitEnd(Ended& ended, VirtualTime& time) {
    std::unique_lock lock(ended.mutex);
    for (int round = 0; round < 5000; ++round) {
        if (ended.changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return ended.done; })) return;
        lock.unlock();
        time.advance(PeerConnection::refusalGrace);
        lock.lock();
    }
    std::abort();  // the connection neither read on nor ended
}

// Runs the initiator's side against the connection; false when the
// connection did not answer message 1 with a message 2.
std::optional<NoiseXX::Transport> handshake(MemoryTransport& transport) {
    static const X25519Key identity = *X25519Key::generate();
    NoiseXX noise(true, identity, prologue);
    transport.append(frame(4, noise.write().value()));
    Bytes sent;
    for (int round = 0; round < 5000 && sent.size() < 5 + 96; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        sent = transport.sent();
    }
    if (sent.size() < 5 + 96 || !noise.read(std::span(sent).subspan(5, 96))) return std::nullopt;
    transport.append(frame(4, noise.write().value()));
    auto ciphers = noise.split();
    if (!ciphers) return std::nullopt;
    return std::move(ciphers).value();
}

void records(MemoryTransport& transport, PeerConnection& connection, NoiseCipher& tx,
             std::span<const std::uint8_t> data) {
    while (data.size() >= 3) {
        const std::uint8_t op = data[0];
        const std::size_t length = std::min<std::size_t>(data[1] << 8 | data[2], data.size() - 3);
        const auto payload = data.subspan(3, length);
        data = data.subspan(3 + length);
        if (op & 4) connection.setAuthorized(true);
        if (op & 8) {
            transport.append(payload);
            continue;
        }
        const auto kind = static_cast<std::uint8_t>((op & 3) + 1);
        const Bytes head = header(kind, payload.size() + NoiseCipher::overhead);
        Bytes out = head;
        if (!tx.sealAppending(out, payload, head)) return;
        if (op & 16) out[5 + (op >> 5) % (out.size() - 5)] ^= 0x01;
        transport.append(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    auto transport = std::make_shared<MemoryTransport>();
    auto connection = PeerConnection::make(transport, "in", false, setup.trust);
    auto ended = std::make_shared<Ended>();
    connection->onControl = [](const Control&) {};
    connection->onVideo = [](Bytes) {};
    connection->onAudio = [](Bytes) {};
    connection->onClose = [ended](std::error_code) {
        std::lock_guard lock(ended->mutex);
        ended->done = true;
        ended->changed.notify_all();
    };
    connection->start();

    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        transport->append(rest);
    } else if (auto ciphers = handshake(*transport)) {
        records(*transport, *connection, ciphers->sending, rest);
    }
    transport->end();
    awaitEnd(*ended, *setup.time);
    connection->queue()->drain();
    return 0;
}
