#include "platform/net/TcpParameters.h"

namespace quorvel {

namespace {
constexpr Seconds keepAliveIdle = 2.0;
constexpr Seconds keepAliveInterval = 1.0;
constexpr int keepAliveProbes = 4;
constexpr Seconds connectLimit = 6.0;
}  // namespace

TcpParameters TcpParameters::interactive(std::optional<std::string> requiredInterface) {
    TcpParameters p;
    p.noDelay = true;
    p.keepAlive = TcpKeepAlive{keepAliveIdle, keepAliveInterval, keepAliveProbes};
    p.connectTimeout = connectLimit;
    p.serviceClass = ServiceClass::interactiveVideo;
    p.requiredInterface = std::move(requiredInterface);
    return p;
}

}  // namespace quorvel
