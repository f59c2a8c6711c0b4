/*
 * Settles the drawing from the override and the probed renderer name, both matched in lower case,
 * and keeps the reason for the log.
 */
#include "session/DrawingChoice.h"

#include <algorithm>
#include <cctype>

namespace quorvel {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

bool DrawingChoice::softwareRenderer(std::string_view renderer) {
    const std::string name = lower(renderer);
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (name.find(soft) != std::string::npos) return true;
    return false;
}

DrawingChoice DrawingChoice::choose(const std::optional<std::string>& renderer, std::string_view setting) {
    const std::string wanted = lower(setting);
    if (wanted == "software") return software("QUORVEL_DRAWING=software");
    // Tested before "opengl" counts: without a context even that override ends in software, and
    // *renderer below is valid.
    if (!renderer) return software("kein OpenGL-Kontext");
    // An unknown or empty setting leaves the renderer's name to decide: "LLVMpipe" gives software,
    // unless "opengl" is set.
    if (wanted != "opengl" && softwareRenderer(*renderer)) return software("OpenGL nur in Software: " + *renderer);
    return {Way::openGL, *renderer};
}

std::string DrawingChoice::logLine() const {
    return std::string(way == Way::openGL ? "Bild: OpenGL (" : "Bild: Software (") + reason + ")";
}

}  // namespace quorvel
