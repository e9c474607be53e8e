// Benchmarks of the stores: turning a full 600 s capture into its WAV,
// adding an entry to a full history, and listing a full history as the
// history page asks for it every two seconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "history/history.h"
#include "history/wav.h"

namespace {

namespace fs = std::filesystem;

// A private HOME for the whole run, removed at exit.
const fs::path& bench_home() {
  static const fs::path home = [] {
    std::string tmpl = (fs::temp_directory_path() / "tellanvoss-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    setenv("HOME", tmpl.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_home(), ec);
    });
    return fs::path(tmpl);
  }();
  return home;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What the stop of a capture does with the raw file of a full 600 s
// recording (19,200,000 bytes): read it, write the WAV, delete the raw file.
void BM_RawToWav600s(benchmark::State& state) {
  bench_home();
  const fs::path raw = tv::audio_file_path("bench.raw");
  const fs::path wav = tv::audio_file_path("bench.wav");
  const std::string samples(19200000, '\x11');
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    (void)tv::write_whole_file(raw, samples);
    state.ResumeTiming();
    auto bytes = tv::read_whole_file(raw);
    if (!bytes || !tv::write_wav_file(wav, *bytes)) state.SkipWithError("conversion failed");
    tv::remove_quietly(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 19200000);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_RawToWav600s)->Unit(benchmark::kMillisecond);

// add_entry on a history that already holds 100 entries (the steady state
// of daily use: each addition also applies the retention rules).
void BM_AddEntryToFullHistory(benchmark::State& state) {
  bench_home();
  std::vector<tv::Entry> full;
  for (uint64_t i = 0; i < 100; ++i) {
    tv::Entry e = tv::new_entry(1000 + i);
    e.status = tv::EntryStatus::Done;
    e.text = "a typical dictated sentence of some length, about as long as people speak at once";
    e.audio.reset();
    full.push_back(e);
  }
  uint64_t next = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    (void)tv::save_history(full);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tv::add_entry(tv::new_entry(next++)));
  }
}
BENCHMARK(BM_AddEntryToFullHistory)->Unit(benchmark::kMicrosecond);

// The listing get_history answers: 100 entries read, the newest 25 with a
// recording on disk, each written out as the page receives it.
void BM_ListFullHistory(benchmark::State& state) {
  bench_home();
  std::vector<tv::Entry> full;
  for (uint64_t i = 0; i < 100; ++i) {
    tv::Entry e = tv::new_entry(2000 + i);
    e.status = tv::EntryStatus::Done;
    e.seconds = 7;
    e.text = "a typical dictated sentence of some length, about as long as people speak at once";
    e.delivered = "pasted";
    if (i >= 75) {
      (void)tv::write_wav_file(tv::audio_file_path(*e.audio), std::string(32000, '\0'));
    } else {
      e.audio.reset();
    }
    full.push_back(e);
  }
  (void)tv::save_history(full);
  for (auto _ : state) {
    tv::ordered_json list = tv::ordered_json::array();
    for (const auto& e : tv::list_entries_with_audio_flag()) list.push_back(tv::entry_to_json(e));
    benchmark::DoNotOptimize(list.dump());
  }
}
BENCHMARK(BM_ListFullHistory)->Unit(benchmark::kMicrosecond);

}  // namespace
