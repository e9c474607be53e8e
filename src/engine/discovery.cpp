/*
 * Works out the engine's paths from the environment and tells, without keeping any state, whether
 * an interpreter, its faster_whisper import and a model are in place. find_python picks a path by
 * existence alone; python_can_import_engine and download_model take such a path and run it through
 * run_with_timeout, blocking the caller until the child ends or the limit comes. model_is_cached
 * looks at the directory tree and starts nothing.
 */
#include "engine/discovery.h"

#include <cstdlib>
#include <system_error>

#include "common/files.h"
#include "common/utf8.h"
#include "engine/runner.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kImportCheckSeconds = 120;
constexpr uint64_t kModelDownloadSeconds = 2400;

// Loads the model named by the first argument; the name never becomes code.
constexpr const char* kDownloadProgram =
    "import sys; from faster_whisper import WhisperModel; "
    "WhisperModel(sys.argv[1], device='cpu', compute_type='int8'); print('ok')";

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

fs::path share_dir() { return home_dir() / ".local" / "share"; }

}  // namespace

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path runtime_dir() { return share_dir() / "tellanvoss-runtime"; }

fs::path engine_env_dir() { return share_dir() / "tellanvoss-stt"; }

fs::path engine_env_python() { return engine_env_dir() / "bin" / "python"; }

fs::path model_cache_root() {
  if (auto hf = env_path("HF_HOME")) return *hf;
  return home_dir() / ".cache" / "huggingface";
}

std::optional<fs::path> find_python() {
  if (auto chosen = env_path("TELLANVOSS_PY"); chosen && exists_following_links(*chosen)) {
    // A bare name is the file checked here, in the working directory; the
    // search path must not pick another program of that name.
    if (chosen->string().find('/') == std::string::npos) return fs::path(".") / *chosen;
    return chosen;
  }
  for (const fs::path& candidate :
       {engine_env_python(), share_dir() / "owl-asr" / "bin" / "python"}) {
    if (exists_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

bool python_can_import_engine(const fs::path& python) {
  const Command check{.program = python.string(), .args = {"-c", "import faster_whisper"}};
  auto outcome = run_with_timeout(check, kImportCheckSeconds, "import check");
  // A runner error, such as a timeout, and a non-zero exit both come out as false, so a caller
  // cannot tell them apart.
  return outcome.ok() && outcome->success;
}

bool model_is_cached(const std::string& model) {
  // For the model "small" this is <cache
  // root>/hub/models--Systran--faster-whisper-small/snapshots.
  const fs::path snapshots =
      model_cache_root() / "hub" / ("models--Systran--faster-whisper-" + model) / "snapshots";
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  // A missing directory sets ec and an empty one gives the end iterator at once; both mean not
  // cached.
  return !ec && it != fs::directory_iterator();
}

Status download_model(const fs::path& python, const std::string& model) {
  const Command download{.program = python.string(), .args = {"-c", kDownloadProgram, model}};
  auto outcome = run_with_timeout(download, kModelDownloadSeconds, "downloading the model");
  // The runner's error already starts with the label, so it goes up unchanged.
  if (!outcome) return fail(outcome.error());
  if (!outcome->success) {
    return fail("downloading the model failed: " + tail_output_lines(outcome->output));
  }
  return {};
}

}  // namespace tv
