#pragma once
// How a TCP connection or listener is set up: plain TCP, no TLS. Every field
// left at its default keeps the system's own behaviour.

#include <optional>
#include <string>

#include "platform/dispatch/Time.h"

namespace quorvel {

struct TcpKeepAlive {
    Seconds idle = 0;      // quiet time before the first probe
    Seconds interval = 0;  // between unanswered probes
    int probes = 0;        // unanswered probes before the connection is dropped
};

enum class ServiceClass {
    bestEffort,
    // Marked for the network as interactive video, so that Wi-Fi and queueing
    // routers favour it over bulk traffic.
    interactiveVideo,
};

struct TcpParameters {
    bool noDelay = false;
    std::optional<TcpKeepAlive> keepAlive;
    // The connect attempt fails with ETIMEDOUT once this has passed
    // without the connection coming up; absent leaves it to the kernel (minutes).
    std::optional<Seconds> connectTimeout;
    ServiceClass serviceClass = ServiceClass::bestEffort;
    // Only this interface (its kernel name) may carry the connection. Where it
    // cannot be bound, the attempt fails instead of taking another interface.
    std::optional<std::string> requiredInterface;

    // What every connection to or from a peer computer uses: low latency for
    // input and control messages, and a vanished peer noticed within about
    // 6 s (first probe after 2 s idle, then every second, 4 probes).
    static TcpParameters interactive(std::optional<std::string> requiredInterface = std::nullopt);
};

}  // namespace quorvel
