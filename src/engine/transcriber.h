// The transcriber: our own transcribe.py, carried in the program and written
// to the configuration directory, run by the engine's interpreter on one WAV
// recording under a time limit; its one JSON line becomes the transcript or a
// one-line error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/runtime.h"

namespace tv {

// The script's text as carried in the program.
std::string_view transcriber_script();

// Puts <config_dir>/transcribe.py in place unless it already holds exactly
// the carried bytes; a changed file is replaced whole through a rename.
// Gives the script's path.
Result<std::filesystem::path> ensure_transcriber_script();

// seconds / 4 + 45: the time a recording of that length may take.
uint64_t transcriber_limit_seconds(uint64_t seconds);

// The transcript from what the script wrote (both streams as raw bytes): the
// text of {"ok": true, ...}, else its error (and hint) or a garbage message.
Result<std::string> transcript_from_output(std::string_view out, std::string_view err);

// Transcribes a finished recording of `seconds` whole seconds with `model`.
// The wait runs on the blocking pool; past the limit the interpreter is
// killed and "transcriber timed out after {}s" is returned.
Task<Result<std::string>> run_transcriber(Runtime& rt, std::filesystem::path wav, std::string model,
                                          uint64_t seconds);

// The same with the limit given directly.
Task<Result<std::string>> run_transcriber_within(Runtime& rt, std::filesystem::path wav,
                                                 std::string model, uint64_t limit_seconds);

}  // namespace tv
