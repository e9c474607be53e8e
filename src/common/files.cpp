#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return fs::path(".");
  return fs::path(home);
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

Status write_whole_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (fd.close() != 0) return fail(os_error_text(errno));
  return {};
}

fs::path temporary_beside(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Status replace_file(const fs::path& target, std::string_view text, const std::string& write_label,
                    const std::string& replace_label, mode_t mode) {
  if (auto made = create_dirs(target.parent_path()); !made) return made;
  const fs::path tmp = temporary_beside(target);
  if (auto written = write_whole_file(tmp, text, mode); !written) {
    return fail(with_prefix(write_label, written.error()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(with_prefix(replace_label, os_error_text(errno)));
  }
  return {};
}

Status replace_private_file(const fs::path& target, std::string_view bytes) {
  if (auto made = create_dirs(target.parent_path()); !made) return made;
  fs::path tmp = target;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (fd.close() != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace tv
