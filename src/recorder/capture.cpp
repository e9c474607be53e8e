#include "recorder/capture.h"

#include <signal.h>

#include "common/files.h"
#include "common/log.h"
#include "history/wav.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

// How long a recorder that was sent SIGKILL is waited for.
constexpr auto kLeftoverStopLimit = std::chrono::seconds(2);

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
  auto child = spawn_process(arecord_arguments(raw_path));
  if (!child) return fail("arecord: " + child.error() + ". Is a microphone connected?");
  const auto started_at = std::chrono::steady_clock::now();
  recorder->capture = ActiveCapture{
      .raw_path = std::move(raw_path),
      .wav_path = wav_path,
      .started_at = started_at,
      .child = std::move(*child),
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

  (void)capture.child.signal(SIGKILL);
  (void)capture.child.wait();
  const auto elapsed = std::chrono::steady_clock::now() - capture.started_at;
  const uint64_t duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  auto samples = read_whole_file(capture.raw_path);
  if (!samples) return fail("read capture: " + samples.error());
  if (auto written = write_wav_file(capture.wav_path, *samples); !written) {
    return fail(written.error());
  }
  remove_quietly(capture.raw_path);
  return FinishedCapture{.duration_ms = duration_ms, .wav_path = capture.wav_path};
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
