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

// The characters with the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

bool is_space_code_point(char32_t c) {
  for (char32_t s : kWhiteSpace) {
    if (s == c) return true;
  }
  return false;
}

// The code point of the complete sequence at i (with its length), or none.
struct Decoded {
  char32_t code_point;
  size_t len;
  bool ok;
};

Decoded decode_at(std::string_view bytes, size_t i) {
  const Scan s = scan(bytes, i);
  if (!s.complete) return {0, s.len, false};
  const auto b0 = static_cast<uint8_t>(bytes[i]);
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & kLeadMask[s.len];
  for (size_t k = 1; k < s.len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
  return {cp, s.len, true};
}

// Length of the white-space sequence starting at i, or 0.
size_t space_at(std::string_view bytes, size_t i) {
  const Decoded d = decode_at(bytes, i);
  return d.ok && is_space_code_point(d.code_point) ? d.len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // Scan forward so that multi-byte spaces are recognised; remember where the
  // last non-space character ended.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const size_t n = space_at(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    i += decode_at(text, i).len;
    end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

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
