#include "lib/window_icon.h"

#include <array>

namespace tv {
namespace {

// A dark square with rounded corners; on it a row of small coloured dots
// that ends in a larger red dot, and a teal bar below. Drawn at compile time
// with 4 x 4 samples per pixel for smooth edges.
struct Rgb {
  int r, g, b;
};

constexpr Rgb kBackground{0x16, 0x13, 0x1f};
constexpr Rgb kTeal{0x2e, 0xc4, 0xb6};
struct Dot {
  double x, y, radius;
  Rgb colour;
};
constexpr Dot kDots[] = {
    {6.5, 13.0, 2.0, {0x6c, 0x65, 0x80}},  // grey
    {11.5, 13.0, 2.0, {0xc9, 0xa0, 0xff}},  // lilac
    {16.5, 13.0, 2.0, {0x43, 0xd1, 0x7e}},  // green
    {24.0, 13.0, 4.0, {0xff, 0x4d, 0x5e}},  // red
};

constexpr bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1,
                               double r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double cx = x < x0 + r ? x0 + r : (x > x1 - r ? x1 - r : x);
  const double cy = y < y0 + r ? y0 + r : (y > y1 - r ? y1 - r : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The colour at one sample point, and whether the icon covers it.
constexpr bool sample(double x, double y, Rgb& out) {
  if (!in_rounded_rect(x, y, 0, 0, 32, 32, 7)) return false;
  out = kBackground;
  if (in_rounded_rect(x, y, 5, 21, 27, 25, 2)) out = kTeal;
  for (const auto& d : kDots) {
    if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) <= d.radius * d.radius) out = d.colour;
  }
  return true;
}

constexpr std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> draw() {
  std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
  constexpr int kSamples = 4;
  for (int py = 0; py < kWindowIconSize; ++py) {
    for (int pxx = 0; pxx < kWindowIconSize; ++pxx) {
      int r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Rgb c{0, 0, 0};
          if (sample(pxx + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples, c)) {
            r += c.r;
            g += c.g;
            b += c.b;
            ++covered;
          }
        }
      }
      const int i = (py * kWindowIconSize + pxx) * 4;
      if (covered > 0) {
        px[i] = static_cast<uint8_t>(r / covered);
        px[i + 1] = static_cast<uint8_t>(g / covered);
        px[i + 2] = static_cast<uint8_t>(b / covered);
      }
      px[i + 3] = static_cast<uint8_t>(covered * 255 / (kSamples * kSamples));
    }
  }
  return px;
}

constexpr auto kIcon = draw();

}  // namespace

std::span<const uint8_t> window_icon_rgba() { return kIcon; }

}  // namespace tv
