// One-line diagnostics on standard error. Each line goes out in a single
// write, so that lines from different threads never mix.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace tv {

// Writes text and a line end.
inline void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A diagnostic of the running program: "[tellanvoss] " and the text.
inline void log_line(std::string_view text) {
  write_stderr_line(std::string("[tellanvoss] ").append(text));
}

}  // namespace tv
