// Shared pieces of the speech-engine tests: the stand-in faster_whisper
// package and interpreters that use it.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace tv::test {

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

}  // namespace tv::test
