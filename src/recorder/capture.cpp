#include "recorder/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "history/wav.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

// How long a recorder that was sent SIGKILL is waited for.
constexpr auto kLeftoverStopLimit = std::chrono::seconds(2);

// Reads what the recorder has written to its standard error so far, keeping
// the last kErrorTailBytes. Never waits.
void drain_errors(ActiveCapture& capture) {
  if (!capture.errors.valid()) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(capture.errors.get(), buf, sizeof buf);
    if (n > 0) {
      capture.error_tail.append(buf, static_cast<size_t>(n));
      if (capture.error_tail.size() > kErrorTailBytes) {
        capture.error_tail.erase(0, capture.error_tail.size() - kErrorTailBytes);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) capture.errors.reset();  // the recorder has gone
    return;
  }
}

// The last line of the text that holds more than white space.
std::string last_line(std::string_view text) {
  while (!text.empty()) {
    const size_t cut = text.find_last_of('\n');
    const std::string_view line =
        trim_white_space(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (!line.empty()) return to_valid_utf8(line);
    if (cut == std::string_view::npos) break;
    text = text.substr(0, cut);
  }
  return {};
}

// Nothing for a recorder that ended at its limit (status 0); otherwise why
// it gave up: its own last word on standard error, or how it ended.
std::optional<std::string> failure_of(const ActiveCapture& capture, int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  std::string said = last_line(capture.error_tail);
  if (said.empty()) {
    said = WIFEXITED(wait_status)
               ? "arecord exited with status " + std::to_string(WEXITSTATUS(wait_status))
               : "arecord was ended by signal " + std::to_string(WTERMSIG(wait_status));
  }
  return "microphone: " + said;
}

}  // namespace

std::vector<std::string> arecord_arguments(const fs::path& raw_path) {
  return {"arecord", "-q", "-f",  "S16_LE",         "-c", "1", "-r", "16000", "-t",
          "raw",     "-d", "600", raw_path.string()};
}

Status capture_start(const fs::path& wav_path, const Recorder& recorder) {
  std::lock_guard<std::mutex> hold(recorder->lock);
  if (recorder->capture) return fail("already recording");
  fs::path raw_path = wav_path;
  raw_path.replace_extension("raw");
  const auto cannot_start = [](const std::string& cause) {
    return fail("arecord: " + cause + ". Is a microphone connected?");
  };
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return cannot_start(os_error_text(errno));
  UniqueFd errors(error_pipe[0]), errors_write(error_pipe[1]);
  SpawnOptions options;
  options.stderr_fd = errors_write.get();
  options.end_with_parent = true;
  auto child = spawn_process(arecord_arguments(raw_path), options);
  if (!child) return cannot_start(child.error());
  const auto started_at = std::chrono::steady_clock::now();
  errors_write.reset();
  recorder->capture = ActiveCapture{
      .raw_path = std::move(raw_path),
      .wav_path = wav_path,
      .started_at = started_at,
      .child = std::move(*child),
      .errors = std::move(errors),
      .error_tail = {},
  };
  return {};
}

Result<FinishedCapture> capture_stop(const Recorder& recorder) {
  std::optional<ActiveCapture> taken;
  {
    std::lock_guard<std::mutex> hold(recorder->lock);
    taken.swap(recorder->capture);
  }
  if (!taken) return fail("not recording");
  ActiveCapture& capture = *taken;

  // A recorder that has already ended did so by itself, not by our kill.
  const auto ended_before = capture.child.query();
  (void)capture.child.signal(SIGKILL);
  const auto status = capture.child.wait();
  drain_errors(capture);
  std::optional<std::string> failure;
  if (ended_before && *ended_before && status) failure = failure_of(capture, *status);
  const auto elapsed = std::chrono::steady_clock::now() - capture.started_at;
  const uint64_t duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  auto samples = read_whole_file(capture.raw_path);
  std::error_code ec;
  const bool missing = !samples && !fs::exists(capture.raw_path, ec) && !ec;
  if (missing || (samples && samples->empty())) {
    // Not one sample: nothing to keep, and nothing to transcribe.
    remove_quietly(capture.raw_path);
    return fail(failure.value_or(kNothingRecorded));
  }
  if (!samples) return fail("read capture: " + samples.error());
  if (auto written = write_wav_file(capture.wav_path, *samples); !written) {
    return fail(written.error());
  }
  remove_quietly(capture.raw_path);
  return FinishedCapture{
      .duration_ms = duration_ms, .wav_path = capture.wav_path, .recorder_failure = failure};
}

RecorderCheck check_capture(const Recorder& recorder) {
  std::lock_guard<std::mutex> hold(recorder->lock);
  if (!recorder->capture) return {};
  ActiveCapture& capture = *recorder->capture;
  drain_errors(capture);
  const auto status = capture.child.query();
  // (A child that cannot be asked about is left to the stop.)
  if (!status || !*status) return {.state = RecorderState::Recording, .failure = {}};
  // What it wrote just before it ended is in the pipe by now.
  drain_errors(capture);
  if (auto failure = failure_of(capture, **status)) {
    return {.state = RecorderState::Failed, .failure = std::move(*failure)};
  }
  return {.state = RecorderState::Finished, .failure = {}};
}

void stop_leftover_recorders(const std::vector<fs::path>& raw_paths) {
  std::vector<std::vector<std::string>> command_lines;
  for (const auto& raw : raw_paths) command_lines.push_back(arecord_arguments(raw));
  for (const FoundProcess& found : find_own_processes(command_lines)) {
    const bool stopped =
        kill_own_process(found.pid, command_lines[found.command], kLeftoverStopLimit);
    log_line(std::string(stopped ? "stopped" : "could not stop") +
             " the recorder an earlier run left recording into " +
             raw_paths[found.command].string());
  }
}

}  // namespace tv
