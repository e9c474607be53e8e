// Serving the page-file table: exact path lookup, brotli decompression on
// every request, content type by extension.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/config.h"

namespace tv::shell {

// The application's own origin; every page and file is served under it.
inline constexpr std::string_view kAppScheme = "tellanvoss";
inline constexpr std::string_view kAppOrigin = "tellanvoss://localhost";

// True for a URI of a document or file under the application's origin.
bool is_app_uri(std::string_view uri);

// The one brotli stream `data` decompressed whole; a damaged or truncated
// stream, or bytes after its end, give an error.
Result<std::string> brotli_decompress(std::string_view data);

// ".html" a document, ".js" a script, ".css" a style sheet.
std::string_view content_type_for(std::string_view path);

struct ServedFile {
  std::string body;
  std::string_view content_type;
};

// The file at `path` ("/widget.html"), or none when the table has no entry
// for exactly that path; an error when its data does not decompress.
Result<std::optional<ServedFile>> serve_page_file(std::span<const EmbeddedAsset> files,
                                                  std::string_view path);

}  // namespace tv::shell
