/*
 * Decides whether a downloaded file is the announced package. The cheap checks come first: both
 * Base64 texts with their decoded sizes, then the file's presence and length; only then is the
 * file read and verified through OpenSSL. Each failed step returns its own reason.
 */
#include "app/PackageSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "protocol/Base64.h"

namespace quorvel::PackageSignature {

std::optional<std::string> check(const std::filesystem::path& file, std::uint64_t length,
                                 const std::string& signature, const std::string& publicKey) {
    auto key = Base64::decode(publicKey);
    if (!key || key->size() != 32) return "kein gültiger Schlüssel für Updates eingebaut";
    auto sig = Base64::decode(signature);
    if (!sig || sig->size() != 64) return "Signatur fehlt oder ist ungültig";

    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return "Paket fehlt";
    // Compared before the buffer is allocated, so its size is bounded by `length`. A 10-byte file
    // announced as 12 gives "Paketlänge 10 statt 12".
    std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec || size != length) return "Paketlänge " + std::to_string(size) + " statt " + std::to_string(length);

    // Ed25519 signs the message in one pass, so the whole package is read.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return "Paket nicht lesbar";

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 fixes its own hash, hence no digest argument. Only 1 means verified; 0 and negative
    // results are both refusals.
    bool good = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), bytes.data(), bytes.size()) == 1;
    // OpenSSL queues errors per thread; leftovers could be mistaken for those of a later call.
    ERR_clear_error();
    if (!good) return "Signatur des Pakets stimmt nicht";
    return std::nullopt;
}

}  // namespace quorvel::PackageSignature
