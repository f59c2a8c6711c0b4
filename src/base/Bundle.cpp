/*
 * Hands out the build's version strings and searches for the resources folder anew on each call,
 * so nothing is cached between calls.
 */
#include "base/Bundle.h"

#include <cstdlib>
#include <system_error>

namespace quorvel::Bundle {

namespace fs = std::filesystem;

std::string version() { return QUORVEL_VERSION; }
std::string buildNumber() { return QUORVEL_BUILD_NUMBER; }

namespace {
bool isDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
}  // namespace

std::optional<fs::path> resourceDir() {
    // A variable that is set but names no folder is passed over, and the search goes on.
    if (const char* env = std::getenv("QUORVEL_RESOURCES"); env && *env) {
        if (isDir(env)) return fs::path(env);
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    fs::path dir = exe.parent_path();
    // For /w/build/bin/app this looks in /w/build/bin, /w/build, /w and /. The parent of / is /
    // again, so the counter ends the loop there.
    for (int up = 0; up <= 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
        if (isDir(dir / "resources" / "Localization")) return dir / "resources";
    }
    fs::path installed = exe.parent_path().parent_path() / "share" / "quorvel";
    if (isDir(installed)) return installed;
    return std::nullopt;
}

std::optional<fs::path> resource(const fs::path& relative) {
    auto dir = resourceDir();
    if (!dir) return std::nullopt;
    fs::path p = *dir / relative;
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

}  // namespace quorvel::Bundle
