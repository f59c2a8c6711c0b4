// Writes the trust store's files in an endless loop until it is killed, so
// that a test can kill it at random moments and look at what is left.
//
//   trust_writer list DIR       pairs and forgets Macs, rewriting trusted.json
//   trust_writer identity DIR   deletes the identity file and lets a new store
//                               make and write another one
//
// "ready" goes to standard output once the first write is done.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "trust/Trust.h"

using namespace quorvel;

namespace {

void ready() {
    static bool said = false;
    if (said) return;
    said = true;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

[[noreturn]] void writeList(const std::string& dir) {
    auto trust = std::make_shared<Trust>(dir);
    // Long names make each file large enough that a kill often lands mid-write.
    const std::string padding(2000, 'x');
    for (unsigned i = 0;; ++i) {
        DeviceInfo info;
        info.id = "mac-" + std::to_string(i % 40);
        info.name = "Mac " + std::to_string(i) + " " + padding;
        info.model = "MacBookPro18,3";
        Bytes key(32, static_cast<std::uint8_t>(i % 251));
        key[0] = static_cast<std::uint8_t>(i >> 8);
        trust->add(key, info);
        if (i % 7 == 0) trust->remove("mac-" + std::to_string((i + 20) % 40));
        ready();
    }
}

[[noreturn]] void writeIdentity(const std::string& dir) {
    const std::string file = dir + "/" + Trust::identityFileName;
    for (;;) {
        ::unlink(file.c_str());
        auto trust = std::make_shared<Trust>(dir);
        ready();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s list|identity DIR\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "list") == 0) writeList(argv[2]);
    if (std::strcmp(argv[1], "identity") == 0) writeIdentity(argv[2]);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
