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

bool hasDecoding(VADisplay display, VAProfile profile) {
    int n = vaMaxNumEntrypoints(display);
    std::vector<VAEntrypoint> entries(std::max(n, 0));
    if (n <= 0 || vaQueryConfigEntrypoints(display, profile, entries.data(), &n) != VA_STATUS_SUCCESS)
        return false;
    entries.resize(n);
    return std::find(entries.begin(), entries.end(), VAEntrypointVLD) != entries.end();
}

// The largest of the profiles' limits, as a stream of any of them may come.
void addLimits(VADisplay display, VAProfile profile, Support& support) {
    VAConfigAttrib attributes[] = {{VAConfigAttribMaxPictureWidth, 0}, {VAConfigAttribMaxPictureHeight, 0}};
    if (vaGetConfigAttributes(display, profile, VAEntrypointVLD, attributes, 2) != VA_STATUS_SUCCESS) return;
    for (auto& a : attributes)
        if (a.value == VA_ATTRIB_NOT_SUPPORTED) a.value = 0;
    support.maxWidth = std::max(support.maxWidth, int(attributes[0].value));
    support.maxHeight = std::max(support.maxHeight, int(attributes[1].value));
}

// Decoding (VLD) support of any of `profiles`.
Support probe(std::initializer_list<VAProfile> profiles) {
    Support support;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return support;
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
    VADisplay display = static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display;

    int count = vaMaxNumProfiles(display);
    std::vector<VAProfile> available(std::max(count, 0));
    if (count > 0 && vaQueryConfigProfiles(display, available.data(), &count) == VA_STATUS_SUCCESS) {
        available.resize(count);
        for (VAProfile p : profiles) {
            if (std::find(available.begin(), available.end(), p) == available.end()) continue;
            if (!hasDecoding(display, p)) continue;
            support.decodes = true;
            addLimits(display, p, support);
        }
    }
    av_buffer_unref(&device);
    return support;
}

}  // namespace

Support hevc() { return probe({VAProfileHEVCMain, VAProfileHEVCMain10}); }
Support h264() { return probe({VAProfileH264High, VAProfileH264Main, VAProfileH264ConstrainedBaseline}); }
bool decodesHevc() { return hevc().decodes; }
bool decodesH264() { return h264().decodes; }

}  // namespace quorvel::VaapiProbe
