/*
 * Turns a request path into a decompressed body with a content type. serve_page_file scans the
 * table for an identical path, unpacks that entry with brotli_decompress and labels it through
 * content_type_for. Nothing is kept between calls. A path the table lacks gives an empty optional
 * rather than an error, so a caller can tell an absent file from a damaged one.
 */
#include "shell/page_serving.h"

#include <brotli/decode.h>

#include <memory>

namespace tv::shell {

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
         uri[kAppOrigin.size()] == '/';
}

Result<std::string> brotli_decompress(std::string_view data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: cannot create a decoder");
  std::string out;
  size_t avail_in = data.size();
  auto next_in = reinterpret_cast<const uint8_t*>(data.data());
  char chunk[16384];
  for (;;) {
    size_t avail_out = sizeof chunk;
    auto next_out = reinterpret_cast<uint8_t*>(chunk);
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                      &avail_out, &next_out, nullptr);
    // Appended before the result is looked at, since the last bytes can arrive together with
    // success. With 6384 of 16384 bytes left unused, 10000 are added.
    out.append(chunk, sizeof chunk - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return fail("brotli: bytes after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder was given the whole input at the start, so asking for more means the end is
        // missing.
        return fail("brotli: the stream is truncated");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".css", "text/css; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    // The match is case-sensitive: ".HTML" falls through to the binary type.
    if (path.ends_with(t.extension)) return t.content_type;
  }
  return "application/octet-stream";
}

Result<std::optional<ServedFile>> serve_page_file(std::span<const EmbeddedAsset> files,
                                                  std::string_view path) {
  for (const auto& file : files) {
    if (file.path != path) continue;
    auto body = brotli_decompress(file.data);
    if (!body) return fail("page file " + std::string(path) + ": " + body.error());
    return std::optional<ServedFile>(ServedFile{std::move(*body), content_type_for(path)});
  }
  return std::optional<ServedFile>();
}

}  // namespace tv::shell
