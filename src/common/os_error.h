// The operating system's description of an error number, written as
// "{description} (os error {number})".
#pragma once

#include <string>
#include <system_error>

namespace tv {

std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// "prefix: cause"
std::string with_prefix(const std::string& prefix, const std::string& cause);

}  // namespace tv
