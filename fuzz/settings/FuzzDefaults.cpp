// The defaults store is read from a file that may have been damaged or
// edited by hand. Reading must never crash, throw or run out of stack; every
// typed read answers; and what was read is written out and read back alike.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/ScratchFolder.h"
#include "settings/Defaults.h"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        const fs::path made = quorvel::fuzzing::scratchFolder("defaults");
        fs::create_directories(made / "Quorvel");
        return made / "Quorvel";
    }();
    return dir;
}

// What the settings read, and a key of no meaning.
const char* const keys[] = {"visibleAsDisplay", "resolution", "colorMode", "lastPeerIDs", "lastPeerID",
                            "edgeSwitch", "edgeSide", "appLanguage", "AppleLanguages", "trustDir",
                            "installID", "a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const fs::path file = folder() / "defaults.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    {
        Defaults d(file);
        for (const char* key : keys) {
            (void)d.boolForKey(key);
            (void)d.stringForKey(key);
            (void)d.stringArrayForKey(key);
        }
        // A change writes everything that was read.
        d.setString("fuzzMarker", "1");
        Defaults again(file);
        for (const char* key : keys)
            if (again.object(key) != d.object(key)) std::abort();
        if (again.stringForKey("fuzzMarker") != "1") std::abort();
    }
    for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
    return 0;
}
