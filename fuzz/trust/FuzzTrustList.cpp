// The list of paired computers is read from a file that a damaged disk, an
// old version or a careless edit may have left in any state. Reading must
// never crash or throw; a list that reads answers for each of its entries,
// reads the same the next time, and a damaged one is set aside, not read.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/ScratchFolder.h"
#include "trust/Trust.h"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        const fs::path made = quorvel::fuzzing::scratchFolder("trust");
        quorvel::Trust first(made / "store");  // makes the key once
        return made / "store";
    }();
    return dir;
}

void clearAllButKey(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != quorvel::Trust::identityFileName) fs::remove_all(e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const fs::path& dir = folder();
    const fs::path list = dir / Trust::listFileName;
    std::ofstream(list, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    std::vector<TrustedPeer> peers;
    {
        Trust trust(dir);
        peers = trust.peers();
        for (const auto& p : peers) {
            if (!trust.isTrusted(p.key, p.id) || !trust.knows(p.id)) std::abort();
        }
    }
    const bool kept = fs::exists(list);
    if (!kept && !peers.empty()) std::abort();  // set aside, yet read
    if (kept) {
        Trust again(dir);
        if (again.peers() != peers) std::abort();
    }
    clearAllButKey(dir);
    return 0;
}
