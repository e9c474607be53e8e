// Where the speech engine lives and whether it is usable: the interpreter,
// its import of faster-whisper, and the model in the Hugging Face cache.
// Paths are derived from HOME (and HF_HOME, TELLANVOSS_PY) at every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tv {

// $HOME/.local/share/tellanvoss-runtime: uv, its managed Pythons, downloads.
std::filesystem::path runtime_dir();
// $HOME/.local/share/tellanvoss-stt: the engine's Python environment.
std::filesystem::path engine_env_dir();
// <engine_env_dir>/bin/python
std::filesystem::path engine_env_python();
// $HF_HOME, else $HOME/.cache/huggingface.
std::filesystem::path model_cache_root();

// Whether something exists at the path, links followed; errors count as no.
bool exists_following_links(const std::filesystem::path& path);

// TELLANVOSS_PY when it names something that exists, else the engine
// environment's interpreter, else the older owl-asr one; none when nothing
// exists. Nothing is checked beyond existence.
std::optional<std::filesystem::path> find_python();

// The interpreter imports faster_whisper within 120 s.
bool python_can_import_engine(const std::filesystem::path& python);

// The model's snapshots directory in the cache holds at least one entry.
bool model_is_cached(const std::string& model);

// Loads the model once through the interpreter so that faster-whisper puts it
// into the cache. The model name is handed over as an argument, never as code.
Status download_model(const std::filesystem::path& python, const std::string& model);

}  // namespace tv
