// Provisioning the speech engine in the user's home: the uv package manager
// (downloaded and checked against its published SHA-256), a Python 3.12
// environment managed by uv, faster-whisper installed into it. Every external
// command runs through run_with_timeout with a fixed limit. The steps are
// offered one by one for a caller that reports its own progress, and together
// as install_speech_engine.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/runner.h"

namespace tv {

// Receives each progress text on the installing thread.
using ProgressFn = std::function<void(const std::string&)>;

inline constexpr const char* kEnginePythonVersion = "3.12";
inline constexpr const char* kUvArchiveName = "uv-x86_64-unknown-linux-gnu.tar.gz";
inline constexpr const char* kUvDownloadBase =
    "https://github.com/astral-sh/uv/releases/latest/download";

// <runtime_dir>/uv
std::filesystem::path uv_path();
// "{download base}/{archive name}"; its checksum is published at the same URL
// followed by ".sha256".
std::string uv_archive_url();

// The uv at `uv` with UV_PYTHON_INSTALL_DIR, UV_HTTP_TIMEOUT and
// UV_NO_PROGRESS set.
Command uv_command(const std::filesystem::path& uv);

// A regular file named uv in the tree (links are not followed), at most
// `depth` levels below `dir`: one directly in a directory wins over those in
// its sub-directories, which are searched depth first in path order.
std::optional<std::filesystem::path> find_uv_binary(const std::filesystem::path& dir, int depth);

// The SHA-256 of a file as lower-case hex; the error is the system's description.
Result<std::string> file_sha256(const std::filesystem::path& path);

// Step: downloads the uv archive and its checksum into runtime_dir, verifies
// the archive, unpacks it and installs uv as <runtime_dir>/uv (mode 755,
// renamed into place only when complete).
Status install_uv();

// Step: `uv venv` for the engine environment; gives its interpreter.
Result<std::filesystem::path> create_engine_environment(const std::filesystem::path& uv);

// Step: `uv pip install faster-whisper` into the environment.
Status install_engine_package(const std::filesystem::path& uv, const std::filesystem::path& python);

// Step: the installed package can be imported.
Status check_engine_import(const std::filesystem::path& python);

// All the steps, uv's download skipped when uv is present; reports
// "downloading the package manager (~20 MB)" (only when downloading),
// "preparing Python 3.12" and "installing the speech libraries". Gives the
// environment's interpreter.
Result<std::filesystem::path> install_speech_engine(const ProgressFn& progress);

}  // namespace tv
