#include "platform/vaapi/VaapiProbe.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <va/va.h>
}

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace quorvel::VaapiProbe {

namespace {
// True when any of `profiles` has a decoding (VLD) entry point.
bool decodes(std::initializer_list<VAProfile> profiles) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
        return false;
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
    VADisplay display = static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display;

    bool found = false;
    int count = vaMaxNumProfiles(display);
    std::vector<VAProfile> available(std::max(count, 0));
    if (count > 0 && vaQueryConfigProfiles(display, available.data(), &count) == VA_STATUS_SUCCESS) {
        available.resize(count);
        for (VAProfile p : profiles) {
            if (std::find(available.begin(), available.end(), p) == available.end()) continue;
            int n = vaMaxNumEntrypoints(display);
            std::vector<VAEntrypoint> entries(std::max(n, 0));
            if (n > 0 && vaQueryConfigEntrypoints(display, p, entries.data(), &n) == VA_STATUS_SUCCESS) {
                entries.resize(n);
                found = found || std::find(entries.begin(), entries.end(), VAEntrypointVLD) != entries.end();
            }
        }
    }
    av_buffer_unref(&device);
    return found;
}
}  // namespace

bool decodesHevc() { return decodes({VAProfileHEVCMain, VAProfileHEVCMain10}); }
bool decodesH264() { return decodes({VAProfileH264High, VAProfileH264Main, VAProfileH264ConstrainedBaseline}); }

}  // namespace quorvel::VaapiProbe
