#pragma once
// Hands a verified package file to PackageKit on the system bus
// (CreateTransaction, then InstallFiles on the transaction), which asks the
// user for authorisation, and waits for the transaction to finish.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::PackageKitInstaller {

// What came of it: installed, the user refused or cancelled, or failed.
struct Outcome {
    enum class Kind { installed, cancelled, failed } kind = Kind::failed;
    std::string detail;
};

Outcome install(const std::filesystem::path& package);

}  // namespace quorvel::PackageKitInstaller
