/*
 * Finds backlight interfaces in sysfs and reads or sets their brightness. devices() lists the
 * usable ones, best first, with their maximum; level() and rawFor() use that maximum to convert
 * between raw steps and a fraction, and write() stores a raw step. Nothing is cached here, so
 * level() reads the file again on each call.
 */
#include "system/Backlight.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <tuple>

namespace quorvel::Backlight {
namespace {

// Sysfs attributes are a few bytes; anything longer is not one of them.
constexpr std::size_t maxAttribute = 64;

std::optional<std::string> readAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    // One byte more than allowed, so that 65 bytes show up as too long while 64 still pass.
    std::string text(maxAttribute + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short file sets eofbit and failbit, which is normal here; only badbit means a read error.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxAttribute) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<long> readNumber(const std::filesystem::path& file) {
    const auto text = readAttribute(file);
    if (!text || text->empty()) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must fill the whole text: "12a" is refused, as is a value too large for long.
    // from_chars accepts a minus sign, hence the separate check.
    if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
    return value;
}

int typeRank(const std::filesystem::path& dir) {
    const auto type = readAttribute(dir / "type").value_or("");
    if (type == "firmware") return 0;
    if (type == "platform") return 1;
    if (type == "raw") return 2;
    return 3;
}

// A raw backlight belongs to a display connector; on a machine with two
// graphics chips only the one whose panel is connected changes anything.
int panelRank(const std::filesystem::path& dir) {
    return readAttribute(dir / "device" / "status").value_or("") == "connected" ? 0 : 1;
}

}  // namespace

std::vector<Device> devices(const std::filesystem::path& root) {
    std::vector<std::tuple<int, int, Device>> found;
    // With an error_code a missing folder gives an empty list instead of an exception, and an
    // error midway keeps what was found.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root / "sys/class/backlight", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto dir = it->path();
        const auto max = readNumber(dir / "max_brightness");
        // level() divides by the maximum, so 0 must not get through.
        if (!max || *max <= 0) continue;
        found.emplace_back(typeRank(dir), panelRank(dir), Device{dir.filename().string(), dir, *max});
    }
    // Type outweighs connection: a firmware device without a connected panel (0, 1) comes before a
    // connected raw one (2, 0).
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a).name) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b).name);
    });
    std::vector<Device> out;
    for (auto& [type, panel, device] : found) out.push_back(std::move(device));
    return out;
}

std::optional<float> level(const Device& device) {
    const auto raw = readNumber(device.dir / "brightness");
    if (!raw) return std::nullopt;
    return std::clamp(static_cast<float>(*raw) / static_cast<float>(device.maxBrightness), 0.0f, 1.0f);
}

long rawFor(const Device& device, float level) {
    // Rounds halves away from zero: 0.5 of 255 is 127.5 and gives 128. The level is not clamped
    // here.
    return std::lround(static_cast<double>(level) * static_cast<double>(device.maxBrightness));
}

bool write(const Device& device, long raw) {
    std::ofstream out(device.dir / "brightness");
    if (!out) return false;
    out << raw << '\n';
    // The stream buffers the text, so a refusal by the kernel shows only after the flush.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace quorvel::Backlight
