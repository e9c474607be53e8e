#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace tv {
namespace {

// What a lead byte asks of its sequence: total length, and the allowed range
// of the second byte (later bytes are always 0x80..0xBF).
struct Lead {
  size_t len;  // 0: not a lead byte
  uint8_t lo;
  uint8_t hi;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from i on form (a prefix of) a well-formed sequence, and
// whether the sequence is complete.
struct Scan {
  size_t len;
  bool complete;
};

Scan scan(std::string_view bytes, size_t i) {
  const Lead lead = lead_of(static_cast<uint8_t>(bytes[i]));
  if (lead.len == 0) return {1, false};
  size_t k = 1;
  for (; k < lead.len && i + k < bytes.size(); ++k) {
    const auto c = static_cast<uint8_t>(bytes[i + k]);
    const uint8_t lo = k == 1 ? lead.lo : 0x80;
    const uint8_t hi = k == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) break;
  }
  return {k, k == lead.len};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Scan s = scan(bytes, i);
    if (!s.complete) return false;
    i += s.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Scan s = scan(bytes, i);
    if (s.complete) {
      out.append(bytes.substr(i, s.len));
    } else {
      out.append("\xEF\xBF\xBD");  // one U+FFFD per maximal invalid prefix
    }
    i += s.len;
  }
  return out;
}

}  // namespace tv
