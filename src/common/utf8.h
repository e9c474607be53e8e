// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace tv {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tv
