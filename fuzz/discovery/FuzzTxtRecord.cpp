// TXT records come from any computer on the network. Reading one must never
// crash; what it reads must come back the same after writing it out again;
// and writing never cuts a character of valid UTF-8 in half.

#include <utf8proc.h>

#include <cstdlib>

#include "discovery/TxtRecord.h"

namespace {

bool validUtf8(std::string_view text) {
    auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t scalar;
        const auto n = utf8proc_iterate(at, left, &scalar);
        if (n <= 0) return false;
        at += n;
        left -= n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const TxtMap txt = TxtRecord::map({data, size});
    bool fits = true;
    for (const auto& [key, value] : txt) {
        if (key.empty() || key.find('=') != std::string::npos) std::abort();
        fits = fits && key.size() + 1 + value.size() <= TxtRecord::maxEntry;
    }
    const Bytes wire = TxtRecord::data(txt);
    if (fits && TxtRecord::map(wire) != txt) std::abort();

    // Each written entry is a prefix of its "key=value", and valid text stays valid.
    std::size_t at = 0;
    for (const auto& [key, value] : txt) {
        if (at >= wire.size()) std::abort();
        const std::size_t n = wire[at++];
        if (n > wire.size() - at) std::abort();
        const std::string entry = key + "=" + value;
        const std::string_view written(reinterpret_cast<const char*>(wire.data() + at), n);
        if (entry.compare(0, n, written) != 0) std::abort();
        if (validUtf8(entry) && !validUtf8(written)) std::abort();
        at += n;
    }
    if (at != wire.size()) std::abort();
    return 0;
}
