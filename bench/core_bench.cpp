// The core's own overhead from stop_and_transcribe to the call of
// deliver_text, with a stand-in interpreter that answers at once (through
// the real transcriber run) and a stand-in recorder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "core/core.h"
#include "engine/transcriber.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes a temporary home and points the whole process at it through HOME, TELLANVOSS_PY and PATH.
// Each benchmark keeps its own in a static, so repetitions reuse it, and the first run of a later
// benchmark switches the environment to a new one.
fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "tellanvoss-corebench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path root(tmpl);
  fs::create_directories(root / "bin");
  auto script = [&](const char* name, const char* body) {
    std::ofstream(root / "bin" / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(root / "bin" / name, fs::perms::owner_all);
  };
  // Writes 32000 zero bytes to the path in its twelfth argument, then stays alive like a recorder
  // until stopped. With exec the sleep takes over the shell's process, so a signal sent to that
  // process reaches it.
  script("arecord", "head -c 32000 /dev/zero > \"${12}\"; exec sleep 600");
  script("fake-python", "echo '{\"ok\": true, \"text\": \"Hello there.\"}'");
  setenv("HOME", tmpl.c_str(), 1);
  setenv("TELLANVOSS_PY", (root / "bin/fake-python").c_str(), 1);
  setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  return root;
}

void BM_StopToDeliver(benchmark::State& state) {
  static const fs::path root = make_home();
  tv::Runtime rt(4, 8);
  std::atomic<int64_t> delivered_at{0};
  tv::CoreServices services;
  services.deliver = [&](std::string, bool, bool, bool) -> tv::Task<tv::Result<std::string>> {
    // Stamped on entry to deliver, so whatever stop_and_transcribe does afterwards is not counted.
    // It is atomic because the runtime may run this on another thread.
    delivered_at = Clock::now().time_since_epoch().count();
    co_return std::string("copied");
  };
  auto core = tv::make_core(rt, nullptr, tv::default_settings(), services);
  for (auto _ : state) {
    state.PauseTiming();
    (void)tv::run_to_completion(rt, tv::start_recording(core));
    // Gives the recorder script time to start and write its audio before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    const auto begin = Clock::now();
    (void)tv::run_to_completion(rt, tv::stop_and_transcribe(core));
    // Both values count from the steady clock's epoch, and the library expects seconds: with
    // nanosecond ticks, a begin of 5,000,000,000 and a delivery at 5,012,000,000 give 0.012, shown
    // as 12 ms.
    state.SetIterationTime(std::chrono::duration<double>(Clock::duration(delivered_at.load()) -
                                                         begin.time_since_epoch())
                               .count());
  }
  rt.stop();
}
BENCHMARK(BM_StopToDeliver)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60)
    ->Repetitions(5);

// The stand-in interpreter's own process start and run, for comparison.
void BM_StandInProcessAlone(benchmark::State& state) {
  static const fs::path root = make_home();
  for (auto _ : state) {
    auto child = tv::spawn_process({(root / "bin/fake-python").string()});
    if (child) (void)child->wait();
  }
}
BENCHMARK(BM_StandInProcessAlone)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(5);

}  // namespace

// Runs the transcriber without a core around it; compared with the bare process above, the
// difference is what run_transcriber adds.
void BM_TranscriberRunAlone(benchmark::State& state) {
  static const fs::path root = make_home();
  tv::Runtime rt(4, 8);
  const fs::path wav = root / "one.wav";
  std::ofstream(wav) << std::string(32044, '\0');
  for (auto _ : state) {
    (void)tv::run_to_completion(rt, tv::run_transcriber(rt, wav, "base", 1));
  }
  rt.stop();
}
BENCHMARK(BM_TranscriberRunAlone)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(5);
