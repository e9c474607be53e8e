// Microphone capture: `arecord` writes raw 16-bit mono samples at 16000 Hz
// into "<id>.raw" in the audio directory; the stop kills it and turns the raw
// samples into the WAV file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace tv {

struct ActiveCapture {
  std::filesystem::path raw_path;
  std::filesystem::path wav_path;
  std::chrono::steady_clock::time_point started_at;
  ChildProcess child;
};

struct FinishedCapture {
  uint64_t duration_ms = 0;
  std::filesystem::path wav_path;
};

// The process's one capture slot. Shared by reference count, so that a
// blocking task keeps it alive when its caller stopped waiting.
struct CaptureSlot {
  std::mutex lock;
  std::optional<ActiveCapture> capture;
};
using Recorder = std::shared_ptr<CaptureSlot>;

// The recorder's command line for a raw output path.
std::vector<std::string> arecord_arguments(const std::filesystem::path& raw_path);

// Blocking. "already recording", or "arecord: {}. Is a microphone connected?".
Status capture_start(const std::filesystem::path& wav_path, const Recorder& recorder);
// Blocking. "not recording", "read capture: {}" or "write wav: {}".
Result<FinishedCapture> capture_stop(const Recorder& recorder);

// Stops the recorders that an earlier run of the program left recording
// into these raw files: it ended while they ran, and nothing else would stop
// them before their 600 s were up. Only a process of this user whose command
// line is exactly the one capture_start gives it for one of the files is
// stopped, and each is waited for, so that its file holds its last samples
// before anyone reads it. Blocking; one look through /proc for all of them.
void stop_leftover_recorders(const std::vector<std::filesystem::path>& raw_paths);

}  // namespace tv
