#pragma once
// A folder of the fuzzer's own for targets that read real files: in memory
// where there is such a place (the stores sync every write to the disk),
// and the home folder as well, so that the log's lines land there too.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quorvel::fuzzing {

inline std::filesystem::path scratchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    std::string path = std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/quorvel-fuzz-" + name +
                       "-XXXXXX";
    const fs::path made = ::mkdtemp(path.data()) ? fs::path(path) : fs::temp_directory_path();
    ::setenv("HOME", made.c_str(), 1);
    return made;
}

}  // namespace quorvel::fuzzing
