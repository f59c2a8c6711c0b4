#include "platform/drm/DrmConnectors.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace quorvel::DrmConnectors {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute is small; an EDID is at most a few hundred bytes.
constexpr std::size_t maxAttributeBytes = 64 * 1024;

std::string readAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string bytes(maxAttributeBytes, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

std::string firstWord(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_first_of(" \t\r\n", begin) - begin);
}

// "1920x1080" (an "i" after it marks an interlaced mode, the size is the same).
std::optional<DisplayMode> parseMode(std::string_view line) {
    int w = 0, h = 0;
    auto x = line.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto [pw, ew] = std::from_chars(line.data(), line.data() + x, w);
    auto [ph, eh] = std::from_chars(line.data() + x + 1, line.data() + line.size(), h);
    if (ew != std::errc() || eh != std::errc() || pw != line.data() + x || w <= 0 || h <= 0) return std::nullopt;
    return DisplayMode{w, h};
}

std::vector<DisplayMode> parseModes(const std::string& text) {
    std::vector<DisplayMode> modes;
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (auto m = parseMode(std::string_view(text).substr(begin, end - begin))) modes.push_back(*m);
        begin = end + 1;
    }
    return modes;
}

// "card0-eDP-1" → card 0, connector "eDP-1"; the cards themselves
// ("card0"), render nodes and other files are no connectors.
std::optional<std::pair<int, std::string>> connectorOf(const std::string& entry) {
    if (!entry.starts_with("card")) return std::nullopt;
    int card = 0;
    auto [end, ec] = std::from_chars(entry.data() + 4, entry.data() + entry.size(), card);
    if (ec != std::errc() || end == entry.data() + 4 || *end != '-' || end + 1 == entry.data() + entry.size())
        return std::nullopt;
    return std::pair{card, std::string(end + 1)};
}

}  // namespace

std::optional<EdidFacts> parseEdid(std::span<const std::uint8_t> e) {
    constexpr std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (e.size() < 128 || !std::equal(std::begin(header), std::end(header), e.begin())) return std::nullopt;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 128; ++i) sum = std::uint8_t(sum + e[i]);
    if (sum != 0) return std::nullopt;

    EdidFacts facts;
    // The first detailed timing descriptor (bytes 54-71), when it is one
    // (a pixel clock of zero marks another kind of descriptor):
    //   56 h active low   58 h active high nibble (upper)
    //   59 v active low   61 v active high nibble (upper)
    //   66 width mm low   67 height mm low   68 width high | height high nibbles
    //   71 flags, bit 7 interlaced (v active counts one field)
    const std::uint8_t* d = &e[54];
    if (d[0] | d[1]) {
        facts.native.width = d[2] | ((d[4] & 0xF0) << 4);
        facts.native.height = (d[5] | ((d[7] & 0xF0) << 4)) * ((d[17] & 0x80) ? 2 : 1);
        facts.widthMM = d[12] | ((d[14] & 0xF0) << 4);
        facts.heightMM = d[13] | ((d[14] & 0x0F) << 8);
    }
    // Otherwise the coarse size in centimetres of bytes 21 and 22 (one of
    // them zero means they give an aspect ratio, not a size).
    if ((facts.widthMM == 0 || facts.heightMM == 0) && e[21] && e[22]) {
        facts.widthMM = e[21] * 10;
        facts.heightMM = e[22] * 10;
    }
    return facts;
}

std::vector<DrmConnector> list(const fs::path& drmClass) {
    struct Found {
        int card;
        DrmConnector connector;
    };
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(drmClass, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto parsed = connectorOf(it->path().filename().string());
        if (!parsed) continue;
        const fs::path& dir = it->path();
        DrmConnector c;
        c.name = parsed->second;
        c.connected = firstWord(readAttribute(dir / "status")) == "connected";
        c.enabled = firstWord(readAttribute(dir / "enabled")) == "enabled";
        c.modes = parseModes(readAttribute(dir / "modes"));
        std::string id = firstWord(readAttribute(dir / "connector_id"));
        std::from_chars(id.data(), id.data() + id.size(), c.id);
        std::string edid = readAttribute(dir / "edid");
        if (auto facts = parseEdid({reinterpret_cast<const std::uint8_t*>(edid.data()), edid.size()})) {
            c.widthMM = facts->widthMM;
            c.heightMM = facts->heightMM;
            if (c.modes.empty() && facts->native.width > 0) c.modes.push_back(facts->native);
        }
        found.push_back({parsed->first, std::move(c)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.card != b.card ? a.card < b.card : a.connector.name < b.connector.name;
    });
    std::vector<DrmConnector> out;
    for (auto& f : found) out.push_back(std::move(f.connector));
    return out;
}

}  // namespace quorvel::DrmConnectors
