/*
 * Reads and writes whole files through POSIX calls and hands system failures back as error texts.
 * Replacing a file takes fixed steps: create the parent directory, write a uniquely named
 * temporary file in it, then rename that over the target. The temporary sits in the target's own
 * directory because rename cannot cross file systems. Both replace functions share
 * write_new_temporary and rename_over, and each of those removes the temporary when its own step
 * fails.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

// Loops because write may take only part of the bytes: after 4 of 10, p moves on by 4 and left is
// 6. Empty input makes no call and succeeds.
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

// Renames a temporary file over the target; a failed rename removes it.
Status rename_over(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  // Saved first, since unlink may overwrite errno.
  const int err = errno;
  ::unlink(tmp.c_str());
  return fail(os_error_text(err));
}

}  // namespace

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return fs::path(".");
  return fs::path(home);
}

Result<std::string> read_whole_file(const fs::path& path, uint64_t limit) {
  // A limit of whole MiB is named in MiB, another one in bytes: 64 << 20 gives "64 MiB", 1000
  // gives "1000 bytes".
  const auto too_large = [limit] {
    return fail(limit % (1 << 20) == 0 ? "larger than " + std::to_string(limit >> 20) + " MiB"
                                       : "larger than " + std::to_string(limit) + " bytes");
  };
  const auto refuse_kind = [](mode_t mode) -> Result<std::string> {
    if (S_ISDIR(mode)) return fail(os_error_text(EISDIR));
    return fail("not a regular file");
  };
  // Looked at before it is opened (opening a device can have effects of its
  // own), and again once open, in case it was replaced meanwhile; opened
  // without blocking, so a FIFO swapped in never holds the caller.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse_kind(st.st_mode);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse_kind(st.st_mode);
  if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The size from fstat is not binding: the file may grow, and some files report size 0 yet have
    // content. At most one buffer is read past the limit.
    if (data.size() > limit) return too_large();
  }
  return data;
}

Status create_dirs(const fs::path& dir) {
  // The parent_path of a bare file name is empty and stands for the current directory, which needs
  // no creating.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

// Truncates in place, so a failure part way leaves a shortened file; replace_file keeps the old
// content instead.
Status write_whole_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // Closed explicitly because some file systems report a failed write only at close.
  if (fd.close() != 0) return fail(os_error_text(errno));
  return {};
}

fs::path temporary_beside(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<fs::path> write_new_temporary(const fs::path& prefix, std::string_view bytes, mode_t mode) {
  return write_new_temporary(prefix, std::span<const std::string_view>(&bytes, 1), mode);
}

Result<fs::path> write_new_temporary(const fs::path& prefix,
                                     std::span<const std::string_view> parts, mode_t mode) {
  // One generator per thread needs no lock. A forked child inherits its state, but the pid in the
  // name still differs.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr int kTries = 16;
  int err = EEXIST;
  // Only a name collision is retried; another open error ends the loop and is returned, as is
  // EEXIST after 16 tries.
  for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on
    // a literal plus a temporary string.
    std::string suffix(1, '-');
    suffix += std::to_string(::getpid());
    suffix += '-';
    uint64_t bits = random();
    // The 64 bits give 16 hex digits, lowest four bits first: a value ending in 2F starts the text
    // with f2.
    for (int i = 0; i < 16; ++i, bits >>= 4) suffix.push_back(kHex[bits & 0xF]);
    fs::path tmp = prefix;
    tmp += suffix;
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    Status written;
    for (const std::string_view part : parts) {
      if (written) written = write_all(fd.get(), part);
    }
    // Close is checked only when every part was written, so an earlier write error is not
    // replaced.
    if (written && fd.close() != 0) written = fail(os_error_text(errno));
    if (!written) {
      ::unlink(tmp.c_str());
      return fail(written.error());
    }
    return tmp;
  }
  return fail(os_error_text(err));
}

Status replace_file(const fs::path& target, std::string_view text, const std::string& write_label,
                    const std::string& replace_label, mode_t mode) {
  if (auto made = create_dirs(target.parent_path()); !made) return made;
  auto tmp = write_new_temporary(temporary_beside(target), text, mode);
  if (!tmp) return fail(with_prefix(write_label, tmp.error()));
  if (auto moved = rename_over(*tmp, target); !moved) {
    return fail(with_prefix(replace_label, moved.error()));
  }
  return {};
}

Status replace_private_file(const fs::path& target, std::string_view bytes) {
  if (auto made = create_dirs(target.parent_path()); !made) return made;
  fs::path prefix = target;
  prefix += ".tmp";
  // With 0600 from creation the file is at no moment open to group or others, and the rename gives
  // the target this mode whatever the old file had.
  auto tmp = write_new_temporary(prefix, bytes, 0600);
  if (!tmp) return fail(tmp.error());
  return rename_over(*tmp, target);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace tv
