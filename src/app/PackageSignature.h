#pragma once
// A downloaded package is accepted only with an Ed25519 signature over its
// bytes made by the key built into the program.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::PackageSignature {

// Nothing when `file` is exactly `length` bytes long and `signature` (Base64,
// 64 bytes) verifies over it with `publicKey` (Base64, 32 raw bytes);
// otherwise why not.
std::optional<std::string> check(const std::filesystem::path& file, std::uint64_t length,
                                 const std::string& signature, const std::string& publicKey);

}  // namespace quorvel::PackageSignature
