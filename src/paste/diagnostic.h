// One-line diagnostics of text delivery on standard error.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace tv {

// Writes text and a line end with a single write, so that lines of
// concurrent deliveries do not mix.
inline void write_diagnostic_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tv
