#pragma once
// Asks the VAAPI driver, through FFmpeg's hardware device layer, which codecs
// it decodes. No GPU or no driver simply answers false.

namespace quorvel::VaapiProbe {
bool decodesHevc();
bool decodesH264();
}  // namespace quorvel::VaapiProbe
