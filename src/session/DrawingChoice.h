#pragma once
// Which of the video view's two drawings a window gets: OpenGL where a
// graphics card draws, the software drawing where OpenGL is missing or is
// itself only software (Mesa's llvmpipe and softpipe, the old swrast), whose
// several full-screen passes cost more processor than one conversion. The
// environment variable QUORVEL_DRAWING ("opengl" or "software") overrides
// the choice, for measurements and for drivers that lie.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct DrawingChoice {
    enum class Way { openGL, software };
    Way way = Way::software;
    std::string reason;  // the renderer for OpenGL, why not for the software drawing

    // `renderer` is what a probe context reports as its renderer, none when
    // no context could be made; `setting` the override, empty when unset.
    static DrawingChoice choose(const std::optional<std::string>& renderer, std::string_view setting);
    static DrawingChoice software(std::string reason) { return {Way::software, std::move(reason)}; }
    static bool softwareRenderer(std::string_view renderer);

    // "Bild: OpenGL (renderer)" or "Bild: Software (reason)".
    std::string logLine() const;
};

}  // namespace quorvel
