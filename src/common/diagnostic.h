// One-line diagnostics on standard error.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace tv {

// Writes text and a line end with a single write, so that lines written by
// threads at the same moment never mix.
inline void write_diagnostic_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tv
