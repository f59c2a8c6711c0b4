#pragma once
// One Mac this receiver has paired with, as it described itself then.

#include <string>

#include "platform/dispatch/Time.h"
#include "protocol/Bytes.h"

namespace quorvel {

struct TrustedPeer {
    std::string id;     // the peer's DeviceInfo.id
    Bytes key;          // its static X25519 public key from the handshake, 32 raw bytes
    std::string name;   // shown in the status menu
    std::string model;
    WallTime added{};   // when the pairing completed

    bool operator==(const TrustedPeer&) const = default;
};

}  // namespace quorvel
