// A microphone that runs at the speed of a real one: ALSA's file plugin reads
// its input from a FIFO, and a thread of the test writes the audio into it at
// 32000 bytes a second (16 kHz mono 16-bit), one period at a time. So the
// real arecord records in real time and goes on recording for as long as it
// lives, as it would with a sound card, instead of writing its whole 600 s
// in a moment.
//
// Every recorder that opens the device gets the stream from its start: the
// `audio` given, then silence. Only one recorder is served at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace tv::test {

class PacedMicrophone {
 public:
  // Noise for `seconds` of audio (the same for the same seed), in which no
  // two moments are alike: a WAV holding anything but a start of the stream
  // is told apart at once.
  static std::string noise(int seconds, unsigned seed);

  // Makes the FIFO and the ALSA configuration in `dir` and points
  // ALSA_CONFIG_PATH at it (for this process and what it starts).
  PacedMicrophone(const std::filesystem::path& dir, std::string audio);
  ~PacedMicrophone();
  PacedMicrophone(const PacedMicrophone&) = delete;
  PacedMicrophone& operator=(const PacedMicrophone&) = delete;

  // The bytes every recording begins with (then zeros follow).
  const std::string& audio() const { return audio_; }
  // Whether `samples` are what a recorder reads from its start: a prefix of
  // the audio followed by silence.
  bool is_stream_prefix(std::string_view samples) const;
  // True while no recorder reads the device (the last one has gone).
  bool idle() const { return !serving_; }
  // How many recorders have been served, the current one included.
  uint64_t recorders_served() const { return served_; }

  // The period arecord reads at 16 kHz mono (2000 frames): written whole
  // and at once (below PIPE_BUF), so that a read never comes back short.
  static constexpr size_t kChunk = 4000;
  static constexpr size_t kBytesPerSecond = 32000;

 private:
  std::string chunk_at(size_t offset) const;
  void run();

  std::filesystem::path fifo_;
  std::string audio_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<uint64_t> served_{0};
  std::thread thread_;
};

}  // namespace tv::test
