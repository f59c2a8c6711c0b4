#pragma once
// One HTTPS GET with libcurl, for the updater: the server's certificate and
// host name are always verified, only https is spoken, a redirect is
// followed only to the same host, and no more than `maxBytes` are taken.
// Blocking; the updater calls it on its own queue.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

struct HttpsRequest {
    std::string url;
    std::uint64_t maxBytes = 0;
    std::string caFile;                       // empty: the system's authorities
    std::optional<std::filesystem::path> to;  // write here instead of into `body`
    long timeoutSeconds = 60;
};

struct HttpsResult {
    bool ok = false;
    long status = 0;            // the HTTP status of the last answer
    std::string body;           // when no file was asked for
    std::uint64_t bytes = 0;    // how many were received
    std::string error;          // why it failed, for the log
};

HttpsResult httpsGet(const HttpsRequest& request);

// The host part of an https address, lower-cased; empty when there is none.
std::string httpsHost(const std::string& url);

}  // namespace quorvel
