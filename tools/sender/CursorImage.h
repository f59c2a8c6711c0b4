#pragma once
// A small arrow pointer as PNG, the picture the sender's cursor message
// carries, with its size in points and its hot spot (the arrow's tip).

#include "protocol/Bytes.h"

namespace quorvel::CursorImage {

inline constexpr int width = 12;
inline constexpr int height = 19;
inline constexpr double hotX = 1;
inline constexpr double hotY = 1;

// The arrow as an RGBA PNG; empty when the PNG encoder is missing.
Bytes png();

}  // namespace quorvel::CursorImage
