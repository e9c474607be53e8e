// The speech engine's interpreter for the application benchmark. The
// program runs it as `<python> -c "import faster_whisper"` (the start-up
// check) and as `<python> transcribe.py <wav>` (a transcription); it answers
// both as the real engine would, and notes how long each transcription took
// itself, so that the benchmark can take that time out of what it measures.
//
//   BENCH_IMPORT_DELAY_MS  how long the import check takes
//   BENCH_ENGINE_MS        how long a transcription takes
//   BENCH_TEXT_FILE        the transcript to give (the file's whole text)
//   BENCH_ENGINE_LOG       receives "<began> <ended>" per transcription, in
//                          nanoseconds of the monotonic clock
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long env_ms(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::strtol(value, nullptr, 10) : 0;
}

std::string file_text(const char* name) {
  const char* path = std::getenv(name);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t began = monotonic_ns();
  if (argc >= 3 && std::string(argv[1]) == "-c") {
    std::this_thread::sleep_for(std::chrono::milliseconds(env_ms("BENCH_IMPORT_DELAY_MS")));
    return 0;
  }
  if (argc < 3) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(env_ms("BENCH_ENGINE_MS")));
  const nlohmann::json answer = {
      {"ok", true}, {"text", file_text("BENCH_TEXT_FILE")}, {"engine", "whisper-small.en"}};
  std::fputs((answer.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (const char* log = std::getenv("BENCH_ENGINE_LOG")) {
    std::ofstream(log, std::ios::app) << began << ' ' << monotonic_ns() << '\n';
  }
  return 0;
}
