#pragma once
// The update feed: an RSS 2.0 document whose items each describe one
// released package.
//
//   <rss version="2.0" xmlns:quorvel="https://quorvel.app/update">
//    <channel>
//     <item>
//      <title>Quorvel Empfänger 0.2</title>
//      <quorvel:version>0.2.0-1</quorvel:version>          as Debian compares it
//      <quorvel:displayVersion>0.2</quorvel:displayVersion>  what the user sees
//      <enclosure url="https://…/quorvel-empfaenger_0.2.0-1_amd64.deb"
//                 length="1234567" type="application/vnd.debian.binary-package"
//                 quorvel:edSignature="Base64 of the 64-byte Ed25519 signature"/>
//     </item>
//    </channel>
//   </rss>
//
// The feed comes from the network: it is read with a streaming reader, no
// document type (and so no entity) is accepted, and nesting, size and item
// count are bounded. Items with anything implausible are left out, not
// repaired.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/DebianVersion.h"

namespace quorvel {

struct UpdateItem {
    DebianVersion version;
    std::string versionText;
    std::string displayVersion;
    std::string url;         // https only
    std::uint64_t length = 0;
    std::string signature;   // Base64, checked when the package is verified
};

namespace UpdateFeed {

inline constexpr std::size_t maxFeedBytes = 1 << 20;
inline constexpr int maxDepth = 16;
inline constexpr std::size_t maxItems = 1000;
inline constexpr std::uint64_t maxPackageBytes = 512ull << 20;
inline constexpr std::string_view xmlNamespace = "https://quorvel.app/update";

// The usable items in feed order, or why the document was refused.
std::variant<std::vector<UpdateItem>, std::string> parse(std::string_view document);

// The newest item above `current`, if any.
std::optional<UpdateItem> newest(const std::vector<UpdateItem>& items, const DebianVersion& current);

}  // namespace UpdateFeed
}  // namespace quorvel
