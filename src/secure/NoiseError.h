#pragma once
// What can stop the handshake or the transport cipher: the handshake's own
// failures, or a failure of the cryptography library passed through unchanged.

#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/Bytes.h"
#include "secure/Crypto.h"
#include "secure/Result.h"

namespace quorvel {

enum class NoiseFailure {
    badMessage,  // too short, an all-zero key agreement, or sealed data shorter than its tag
    wrongState,  // out of turn, or a cipher whose counter is exhausted
};

class NoiseError {
public:
    NoiseError(NoiseFailure failure) : kind_(failure) {}
    NoiseError(Crypto::Error error) : kind_(error) {}

    bool operator==(const NoiseError&) const = default;

    // The text form for log lines: "badMessage", "wrongState", or the
    // library's error ("authenticationFailure", …).
    std::string_view text() const {
        if (auto f = std::get_if<NoiseFailure>(&kind_))
            return *f == NoiseFailure::badMessage ? "badMessage" : "wrongState";
        return Crypto::text(std::get<Crypto::Error>(kind_));
    }

private:
    std::variant<NoiseFailure, Crypto::Error> kind_;
};

template <class T>
using NoiseResult = Result<T, NoiseError>;

}  // namespace quorvel
