#pragma once
// Starting the program anew in this process, after an update has installed
// a new version of it. The program's file is resolved when it starts, not
// looked up by name when it restarts: a name would be found through PATH,
// which may lead anywhere by then, and /proc/self/exe itself would name the
// old file, which the update has replaced. The new program inherits no
// descriptor but the standard three: not the listening socket, nor a
// session's, nor what a library keeps open.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel {

class ProgramRestart {
public:
    // This program's own file (through /proc/self/exe) with the arguments it
    // was started with. Called before anything could change the file.
    static ProgramRestart ofThisProgram(int argc, char** argv);

    ProgramRestart(std::filesystem::path file, std::vector<std::string> args);
    ProgramRestart(const ProgramRestart& other) : ProgramRestart(other.file_, other.args_) {}
    ProgramRestart& operator=(const ProgramRestart&) = delete;

    // Empty when the file could not be resolved; a restart then fails.
    const std::filesystem::path& file() const { return file_; }
    const std::vector<std::string>& args() const { return args_; }

    // Replaces this process with the program; every descriptor above
    // standard error is closed across the exec. Returns only when that
    // failed, with why; the descriptors then stay open and usable.
    std::string exec() const;

private:
    std::filesystem::path file_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;  // into args_, ended by nullptr: no allocation at exec time
};

}  // namespace quorvel
