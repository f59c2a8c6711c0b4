#pragma once
// A folder of the fuzzer's own for targets that read real files: in memory
// where there is such a place (the stores sync every write to the disk),
// and the home folder as well, so that the log's lines land there too.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::fuzzing {

inline std::filesystem::path scratchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    std::string path = std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/quorvel-fuzz-" + name +
                       "-XXXXXX";
    if (!::mkdtemp(path.data())) return fs::temp_directory_path();
    // Gone again when the fuzzer ends (libFuzzer leaves through exit()).
    static struct Removed {
        std::vector<fs::path> folders;
        ~Removed() {
            std::error_code ec;
            for (const auto& f : folders) fs::remove_all(f, ec);
        }
    } removed;
    removed.folders.push_back(path);
    ::setenv("HOME", path.c_str(), 1);
    return path;
}

}  // namespace quorvel::fuzzing
