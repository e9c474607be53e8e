// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace tv {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode white space (the White_Space property) at both ends removed.
// Bytes that do not decode count as non-space.
std::string_view trim_white_space(std::string_view text);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

}  // namespace tv
