// Small file-system helpers shared by the stores.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tv {

// $HOME when it is set and valid UTF-8 (the empty value included), else ".".
std::filesystem::path home_dir();

// What read_whole_file takes at most.
inline constexpr uint64_t kReadLimitBytes = uint64_t{64} << 20;

// Reads a whole regular file (a symbolic link to one counts) of at most
// `limit` bytes. Anything else is refused without waiting on it: a FIFO, a
// device or a socket is never opened for reading, and a file that grows
// past the bound while it is read is refused once the bound is passed. The
// error is the system's description, "not a regular file" or
// "larger than 64 MiB".
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    uint64_t limit = kReadLimitBytes);

// Creates dir with any missing parents (mode 0777 before the umask); the
// error is the system's description alone.
Status create_dirs(const std::filesystem::path& dir);

// Writes bytes to path, created or truncated with the given mode before the
// umask; the error is the system's description.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                        mode_t mode = 0666);

// "x.json" -> "x.json.tmp": the file's extension replaced by "json.tmp". The
// prefix of every temporary file replace_file writes for x.json.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Writes bytes to a file of its own, "<prefix>-<pid>-<random hex>", created
// new with the given mode before the umask: an existing name, a symbolic
// link included, is never opened, so no other writer (another thread or
// process) shares it and no link planted beside the target is followed.
// Gives its path; on failure nothing is left behind and the error is the
// system's description.
Result<std::filesystem::path> write_new_temporary(const std::filesystem::path& prefix,
                                                  std::string_view bytes, mode_t mode);
// The same with the bytes given in parts, written one after the other.
Result<std::filesystem::path> write_new_temporary(const std::filesystem::path& prefix,
                                                  std::span<const std::string_view> parts,
                                                  mode_t mode);

// Replaces target whole: creates its directory (bare error text), writes the
// text to a temporary file of its own beside it, named after
// temporary_beside ("{write_label}: {}"), and renames that over the target
// ("{replace_label}: {}"). The target keeps its old content until the rename
// succeeds; writers at once each rename a whole file of their own, so the
// last rename wins whole. A failed write or rename removes its temporary
// file.
Status replace_file(const std::filesystem::path& target, std::string_view text,
                    const std::string& write_label, const std::string& replace_label,
                    mode_t mode = 0666);

// Replaces target whole with bytes only its owner may read: creates its
// directory, writes a temporary file of its own beside it ("<name>.tmp-…",
// created 0600) and renames it over the target. The error is the system's
// description.
Status replace_private_file(const std::filesystem::path& target, std::string_view bytes);

// Deletes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tv
