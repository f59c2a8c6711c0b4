#include "discovery/TxtRecord.h"

#include <algorithm>

namespace quorvel::TxtRecord {

Bytes data(const TxtMap& txt) {
    // std::map already holds its keys in ascending order.
    Bytes out;
    for (const auto& [key, value] : txt) {
        std::string entry = key + "=" + value;
        std::size_t n = std::min(entry.size(), maxEntry);
        // Never inside a character: a reader would see broken UTF-8 (a long
        // computer name in German, say) and could drop the whole value.
        if (n < entry.size())
            while (n > 0 && (static_cast<unsigned char>(entry[n]) & 0xC0) == 0x80) --n;
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

TxtMap map(std::span<const std::uint8_t> data) {
    TxtMap txt;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t n = data[at++];
        if (n > data.size() - at) break;
        const std::string entry(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        const auto equals = entry.find('=');
        if (entry.empty() || equals == 0) continue;
        if (equals == std::string::npos)
            txt.try_emplace(entry);
        else
            txt.try_emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return txt;
}

}  // namespace quorvel::TxtRecord
