// Helpers every test uses: an isolated HOME with its own XDG dirs and TMPDIR,
// the environment restored afterwards, and a directory of stand-in programs
// put first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tv::test {

namespace fs = std::filesystem;

// Saves the whole environment; restores it on destruction.
class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::string> saved_;
};

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Changes the working directory; restores it on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Base fixture: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR and TMPDIR point into a private directory; DISPLAY,
// WAYLAND_DISPLAY and the session bus are unset; a stand-in directory comes
// first on PATH. Everything is restored and removed after the test.
class IsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& root() const { return root_->path(); }
  fs::path home() const { return root() / "home"; }
  fs::path standins() const { return root() / "standins"; }

  // Writes an executable stand-in program `name` (a shell script body after
  // the #! line) into the stand-in directory and returns its path.
  fs::path standin(const std::string& name, const std::string& body);

 private:
  std::unique_ptr<EnvGuard> env_;
  std::unique_ptr<TempDir> root_;
};

// While it lives, no file of this process may grow past `bytes`: a write
// beyond fails with EFBIG ("File too large"), SIGXFSZ being ignored. A way to
// make a write fail that holds for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// The names of the temporary files left beside a store file
// ("<name>.tmp…"), sorted.
std::vector<std::string> temporaries_beside(const fs::path& file);

// Whole-file helpers for test assertions.
std::string slurp(const fs::path& path);
void spit(const fs::path& path, const std::string& bytes);

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;  // standard output and standard error, interleaved
};
// Runs a shell command line and collects its output.
CommandResult run_command(const std::string& command_line);

// Points ALSA's default device at a `file` plugin that plays `raw_fixture`
// as the microphone (then silence) over a null slave, so that the real
// arecord records it; the config is written into `dir`.
void use_file_microphone(const fs::path& dir, const fs::path& raw_fixture);

// The source tree's fixtures directory.
fs::path fixtures_dir();

}  // namespace tv::test
