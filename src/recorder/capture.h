// Microphone capture: `arecord` writes raw 16-bit mono samples at 16000 Hz
// into "<id>.raw" in the audio directory; the stop kills it and turns the raw
// samples into the WAV file. The recorder ends with the program, and keeps
// the last of what it says on its standard error, so that a recorder that
// gives up by itself can say why.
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
#include "common/unique_fd.h"

namespace tv {

struct ActiveCapture {
  std::filesystem::path raw_path;
  std::filesystem::path wav_path;
  std::chrono::steady_clock::time_point started_at;
  ChildProcess child;
  // The read end of the recorder's standard error (non-blocking, as is the
  // recorder's end: it never waits on us), and the last kErrorTailBytes of
  // what came through it.
  UniqueFd errors;
  std::string error_tail;
};

struct FinishedCapture {
  uint64_t duration_ms = 0;
  std::filesystem::path wav_path;
  // Set when the recorder had given up by itself before the stop ("microphone:
  // {}"): the WAV holds what it recorded until then.
  std::optional<std::string> recorder_failure;
};

// What a look at the slot's recorder found.
enum class RecorderState {
  Recording,  // it runs
  Finished,   // it ended by itself at its 600 s limit
  Failed,     // it gave up by itself: `failure` says why
  Empty,      // the slot holds no capture
};
struct RecorderCheck {
  RecorderState state = RecorderState::Empty;
  std::string failure;
};

// How much of the recorder's standard error is kept.
constexpr size_t kErrorTailBytes = 4096;
// The stop's failure when the recorder had written no sample yet.
inline constexpr const char* kNothingRecorded =
    "recording too short: stopped before the microphone delivered any sound";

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
// The recorder is sent SIGKILL when the calling thread ends: call it from a
// thread that outlives the capture (the runtime's blocking pool does).
Status capture_start(const std::filesystem::path& wav_path, const Recorder& recorder);
// Blocking. "not recording", "read capture: {}", "write wav: {}",
// kNothingRecorded when the recorder had written no sample, or the
// recorder's own failure ("microphone: {}") when it gave up by itself before
// writing any.
Result<FinishedCapture> capture_stop(const Recorder& recorder);
// Whether the slot's recorder still runs; reaps it when it has ended. Takes
// the slot's lock for a moment and never waits. A recorder that ended with
// status 0 has reached its limit; any other end is a failure, described by
// the last line it wrote to its standard error: "microphone: {}".
RecorderCheck check_capture(const Recorder& recorder);

// Stops the recorders that an earlier run of the program left recording
// into these raw files: it ended while they ran, and nothing else would stop
// them before their 600 s were up. Only a process of this user whose command
// line is exactly the one capture_start gives it for one of the files is
// stopped, and each is waited for, so that its file holds its last samples
// before anyone reads it. Blocking; one look through /proc for all of them.
void stop_leftover_recorders(const std::vector<std::filesystem::path>& raw_paths);

}  // namespace tv
