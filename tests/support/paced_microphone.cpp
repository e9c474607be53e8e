#include "support/paced_microphone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>

#include "support/test_env.h"

namespace tv::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string PacedMicrophone::noise(int seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::string audio(static_cast<size_t>(seconds) * kBytesPerSecond, '\0');
  for (auto& byte : audio) byte = static_cast<char>(random() & 0xff);
  return audio;
}

PacedMicrophone::PacedMicrophone(const fs::path& dir, std::string audio)
    : fifo_(dir / "microphone.fifo"), audio_(std::move(audio)) {
  // A recorder that goes away must be an error on the next write, not the
  // end of the test.
  std::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(dir);
  fs::remove(fifo_);
  ::mkfifo(fifo_.c_str(), 0600);
  use_file_microphone(dir, fifo_);
  thread_ = std::thread([this] { run(); });
}

PacedMicrophone::~PacedMicrophone() {
  stop_ = true;
  thread_.join();
}

bool PacedMicrophone::is_stream_prefix(std::string_view samples) const {
  const size_t head = std::min(samples.size(), audio_.size());
  if (samples.substr(0, head) != std::string_view(audio_).substr(0, head)) return false;
  return samples.find_first_not_of('\0', head) == std::string_view::npos;
}

// The stream's chunk at `offset`: the audio, then zeros.
std::string PacedMicrophone::chunk_at(size_t offset) const {
  std::string chunk(kChunk, '\0');
  if (offset < audio_.size()) audio_.copy(chunk.data(), kChunk, offset);
  return chunk;
}

void PacedMicrophone::run() {
  while (!stop_) {
    // Without a reader the open fails at once (ENXIO): look again shortly.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    serving_ = true;
    ++served_;
    const auto began = Clock::now();
    size_t sent = 0;
    while (!stop_) {
      std::this_thread::sleep_until(began +
                                    std::chrono::microseconds(sent * 1'000'000 / kBytesPerSecond));
      const std::string chunk = chunk_at(sent);
      const ssize_t n = ::write(fd, chunk.data(), kChunk);
      if (n == static_cast<ssize_t>(kChunk)) {
        sent += kChunk;
      } else if (n < 0 && errno == EAGAIN) {
        // The reader is behind: the same chunk again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        break;  // EPIPE: the recorder has gone
      }
    }
    ::close(fd);
    serving_ = false;
  }
}

}  // namespace tv::test
