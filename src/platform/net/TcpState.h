#pragma once
// What a connection or listener reports through its state callback. Errors
// travel as values: a system error code, whose message() is its text.

#include <asio/error.hpp>
#include <cerrno>
#include <functional>
#include <system_error>

namespace quorvel {

struct TcpState {
    enum class Kind {
        // The system keeps trying; the error says what held it up so far.
        waiting,
        // Given up for good (refused, timed out, reset, bad parameters).
        failed,
        ready,
        // After cancel(); always the last state reported.
        cancelled,
    };

    Kind kind = Kind::ready;
    std::error_code error;  // set for waiting and failed

    static TcpState ready() { return {Kind::ready, {}}; }
    static TcpState cancelled() { return {Kind::cancelled, {}}; }
    static TcpState failed(std::error_code e) { return {Kind::failed, e}; }
    static TcpState waiting(std::error_code e) { return {Kind::waiting, e}; }

    bool operator==(const TcpState&) const = default;
};

using TcpStateHandler = std::function<void(const TcpState&)>;

// The errors the adapter makes itself (timeouts, cancels) are system errors
// like those the socket reports, so that one comparison serves for both.
inline std::error_code systemError(int errnum) { return {errnum, std::system_category()}; }
// asio reports system errors in a category of its own; the same error in the
// standard one. Every error leaves the adapter through this.
inline std::error_code systemError(std::error_code e) {
    return e.category() == asio::error::get_system_category() ? systemError(e.value()) : e;
}

}  // namespace quorvel
