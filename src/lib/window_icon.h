// The window icon every window shows: 32 x 32, 8-bit RGBA, row by row.
#pragma once

#include <cstdint>
#include <span>

namespace tv {

inline constexpr int kWindowIconSize = 32;
std::span<const uint8_t> window_icon_rgba();

}  // namespace tv
