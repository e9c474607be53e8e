// The page-file table, generated at build time from the page build (dist):
// every file by its path from the front-end root, as one brotli stream.
#pragma once

#include <span>
#include <string_view>

#include "shell/config.h"

namespace tv {

// Sorted by path.
std::span<const shell::EmbeddedAsset> page_files();
// The SHA-256 digest of each script, in policy source form ('sha256-...').
std::span<const std::string_view> page_script_hashes();

}  // namespace tv
