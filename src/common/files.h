// Small file-system helpers shared by the stores.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tv {

// $HOME when it is set and valid UTF-8 (the empty value included), else ".".
std::filesystem::path home_dir();

// Reads a whole file; the error is the system's description.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates dir with any missing parents (mode 0777 before the umask); the
// error is the system's description alone.
Status create_dirs(const std::filesystem::path& dir);

// Writes bytes to path, created or truncated with the given mode before the
// umask; the error is the system's description.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                        mode_t mode = 0666);

// "x.json" -> "x.json.tmp": the file's extension replaced by "json.tmp".
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Replaces target whole: creates its directory (bare error text), writes the
// text to the temporary file beside it ("{write_label}: {}"), renames it over
// the target ("{replace_label}: {}"). The target keeps its old content until
// the rename succeeds.
Status replace_file(const std::filesystem::path& target, std::string_view text,
                    const std::string& write_label, const std::string& replace_label,
                    mode_t mode = 0666);

// Replaces target whole with bytes only its owner may read: creates its
// directory, writes a fresh "<name>.tmp" beside it (any old one is removed
// first; created 0600, never through a link) and renames it over the target.
// The error is the system's description.
Status replace_private_file(const std::filesystem::path& target, std::string_view bytes);

// Deletes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tv
