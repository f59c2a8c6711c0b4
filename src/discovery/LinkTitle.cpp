#include "discovery/LinkTitle.h"

#include "settings/Loc.h"

namespace quorvel {

std::string title(LinkKind kind) {
    // Spelled out so that the translation check finds every text given to L.
    switch (kind) {
        case LinkKind::thunderbolt: return L("Thunderbolt");
        case LinkKind::ethernet: return L("Ethernet");
        case LinkKind::wifi: return L("WLAN");
        case LinkKind::other: return L("Netzwerk");
    }
    return L("Netzwerk");
}

}  // namespace quorvel
