// Shared pieces of the speech-engine tests: the stand-in faster_whisper
// package and interpreters that use it.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace tv::test {

// Records its arguments and the three UV_ variables; `venv` puts the
// interpreter given by FAKE_UV_PYTHON into the environment. FAKE_UV_FAIL
// picks a failure: venv, nopython, pip.
inline constexpr const char* kStandinUv = R"(#!/bin/sh
{ echo "args: $*"
  echo "env: UV_PYTHON_INSTALL_DIR=$UV_PYTHON_INSTALL_DIR UV_HTTP_TIMEOUT=$UV_HTTP_TIMEOUT UV_NO_PROGRESS=$UV_NO_PROGRESS"
} >> "$UV_LOG"
case "$1" in
  venv)
    if [ "$FAKE_UV_FAIL" = venv ]; then echo "error: no Python 3.12 found"; exit 2; fi
    for last in "$@"; do :; done
    if [ "$FAKE_UV_FAIL" = nopython ]; then mkdir -p "$last"; exit 0; fi
    mkdir -p "$last/bin" && cp "$FAKE_UV_PYTHON" "$last/bin/python"
    echo "Creating virtual environment at: $last" >&2 ;;
  pip)
    if [ "$FAKE_UV_FAIL" = pip ]; then echo "  x No solution found"; echo "error: resolution failed" >&2; exit 1; fi
    echo "Installed 1 package" ;;
esac
)";

inline constexpr const char* kStandinCurl = R"(echo "$*" >> "$CURL_LOG"
out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    *) url="$1"; shift ;;
  esac
done
src="$CURL_FIXTURES/${url##*/}"
if [ -f "$src" ]; then cp "$src" "$out"; exit 0; fi
echo "curl: (22) The requested URL returned error: 404" >&2
exit 22)";

// The directory to put on PYTHONPATH for the stand-in faster_whisper package.
inline fs::path standin_python_dir() { return fixtures_dir() / "engine" / "python"; }

// Writes an executable interpreter wrapper at `where` that runs `python` with
// the stand-in package importable (or, without it, the plain interpreter).
inline fs::path write_python_wrapper(const fs::path& where, bool with_package = true,
                                     const std::string& python = "/usr/bin/python3") {
  fs::create_directories(where.parent_path());
  std::string body = "#!/bin/sh\n";
  if (with_package)
    body += "PYTHONPATH='" + standin_python_dir().string() + "'\nexport PYTHONPATH\n";
  body += "exec " + python + " \"$@\"\n";
  spit(where, body);
  fs::permissions(where, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  return where;
}

// A file of exactly `size` bytes (the stand-in package never decodes audio).
inline fs::path write_sized_file(const fs::path& where, size_t size) {
  spit(where, std::string(size, 'R'));
  return where;
}

// Serves a uv release to the stand-in curl: a real .tar.gz holding the
// stand-in uv at `uv_at` inside `downloads`, with its published checksum.
// Returns false (with the tool output in *why) when packing fails.
inline bool publish_uv_release(const fs::path& downloads, const fs::path& staging,
                               const std::string& archive_name, const std::string& uv_at,
                               std::string* why) {
  fs::remove_all(staging);
  fs::create_directories(staging);
  fs::create_directories(downloads);
  if (!uv_at.empty()) {
    fs::create_directories((staging / uv_at).parent_path());
    spit(staging / uv_at, kStandinUv);
    fs::permissions(staging / uv_at, static_cast<fs::perms>(0755));
  }
  spit(staging / "LICENSE", "stand-in\n");
  const auto packed =
      run_command("tar -czf '" + (downloads / archive_name).string() + "' -C '" + staging.string() +
                  "' . && cd '" + downloads.string() + "' && sha256sum " + archive_name + " > " +
                  archive_name + ".sha256");
  if (packed.exit_code != 0) *why = packed.output;
  return packed.exit_code == 0;
}

}  // namespace tv::test
