#include "recorder/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "history/history.h"
#include "support/paced_microphone.h"
#include "support/services.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureTest : public test::IsolatedTest {
 protected:
  Recorder slot = std::make_shared<CaptureSlot>();

  void use_file_microphone(const fs::path& fixture) { test::use_file_microphone(root(), fixture); }

  std::string speech_like_fixture(size_t bytes) {
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
    return s;
  }

  fs::path wav_for(const std::string& id) { return audio_file_path(id + ".wav"); }
};

TEST_F(CaptureTest, RealArecordRecordsTheMicrophoneIntoAWav) {
  const std::string fixture = speech_like_fixture(64000);
  test::spit(root() / "mic.raw", fixture);
  use_file_microphone(root() / "mic.raw");

  const fs::path wav = wav_for("100");
  ASSERT_TRUE(capture_start(wav, slot).ok());
  const fs::path raw = audio_file_path("100.raw");
  // The file device runs faster than real time; wait for the fixture to be in.
  for (int i = 0; i < 200 && (!fs::exists(raw) || fs::file_size(raw) < fixture.size()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const pid_t pid = slot->capture->child.pid();
  auto done = capture_stop(slot);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->wav_path, wav);
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped, no zombie left
  const std::string bytes = test::slurp(wav);
  ASSERT_GE(bytes.size(), 44 + fixture.size());
  EXPECT_EQ(bytes.substr(44, fixture.size()), fixture);

  const auto py = test::run_command(
      "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()*2 + 44)\" " +
      wav.string());
  EXPECT_EQ(py.output, "1 2 16000 " + std::to_string(bytes.size()) + "\n");
}

TEST_F(CaptureTest, RealArecordStopsByItselfAfterSixHundredSeconds) {
  test::spit(root() / "mic.raw", speech_like_fixture(3200));
  use_file_microphone(root() / "mic.raw");
  const fs::path wav = wav_for("200");
  ASSERT_TRUE(capture_start(wav, slot).ok());
  // It reaches its limit in a few seconds and ends: no failure, and the
  // stop finds it ended and keeps all it recorded.
  ASSERT_TRUE(test::wait_until(
      [&] { return check_capture(slot).state != RecorderState::Recording; }, 30s));
  EXPECT_EQ(check_capture(slot).state, RecorderState::Finished);
  auto done = capture_stop(slot);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(fs::file_size(wav), 19200000u + 44);
  EXPECT_GE(done->duration_ms, 1u);
  EXPECT_EQ(done->recorder_failure, std::nullopt);
  EXPECT_EQ(check_capture(slot).state, RecorderState::Empty);
}

TEST_F(CaptureTest, RecorderGetsExactlyItsArgumentsAndNullStreams) {
  standin("arecord",
          "printf '%s\\n' \"$@\" > \"$TMPDIR/args\"\n"
          "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2)\n"
          "n=$(ls -l /proc/$$/fd | grep -c inherit-me)\n"
          "echo \"$a $b $c $n\" > \"$TMPDIR/fds\"\n"
          "printf 'abcd' > \"${12}\"\n"
          "exec sleep 30");
  const fs::path wav = wav_for("300");
  // A descriptor of ours without close-on-exec must not reach the recorder.
  const int leaky = ::open((root() / "inherit-me").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 0);
  ASSERT_TRUE(capture_start(wav, slot).ok());
  ::close(leaky);
  const fs::path args = root() / "tmp/args";
  for (int i = 0; i < 300 && !fs::exists(root() / "tmp/fds"); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  const fs::path raw = audio_file_path("300.raw");
  EXPECT_EQ(test::slurp(args),
            "-q\n-f\nS16_LE\n-c\n1\n-r\n16000\n-t\nraw\n-d\n600\n" + raw.string() + "\n");
  // Standard error is a pipe to the program, which keeps its last words.
  const std::string fds = test::slurp(root() / "tmp/fds");
  EXPECT_EQ(fds.rfind("/dev/null /dev/null pipe:[", 0), 0u) << fds;
  EXPECT_EQ(fds.substr(fds.size() - 3), " 0\n") << fds;

  auto done = capture_stop(slot);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(fs::file_size(wav), 48u);
}

TEST_F(CaptureTest, SlotRules) {
  standin("arecord", "exec sleep 30");
  const fs::path wav = wav_for("400");
  ASSERT_TRUE(capture_start(wav, slot).ok());
  const pid_t first = slot->capture->child.pid();
  auto again = capture_start(wav_for("401"), slot);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "already recording");
  EXPECT_EQ(slot->capture->child.pid(), first);
  EXPECT_EQ(kill(first, 0), 0);

  // The recorder wrote nothing: no raw file, and nothing to keep.
  auto stopped = capture_stop(slot);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), kNothingRecorded);
  EXPECT_FALSE(slot->capture.has_value());
  auto second = capture_stop(slot);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "not recording");
}

// A recorder that gives up by itself is seen as soon as it has ended, with
// the last line it wrote to its standard error (or how it ended); whatever
// samples it wrote are kept as the WAV. A new start works afterwards.
TEST_F(CaptureTest, ARecorderThatGivesUpSaysWhyAndKeepsWhatItRecorded) {
  const std::string open_error = "arecord: main:831: audio open error: No such file or directory";
  struct Case {
    const char* name;
    std::string recorder;  // stand-in arecord body; its last argument is the raw file
    std::string failure;
    size_t samples;  // what it wrote before it ended
  } cases[] = {
      {"no device", "echo '" + open_error + "' >&2; exit 1", "microphone: " + open_error, 0},
      {"last line of several, blank lines after it",
       "printf 'ALSA lib pcm.c:2666: Unknown PCM default\\n" + open_error +
           "\\n\\n  \\n' >&2; exit 1",
       "microphone: " + open_error, 0},
      {"a flood of output: only its end is kept",
       "head -c 60000 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'arecord: last words' >&2; "
       "exit 2",
       "microphone: arecord: last words", 0},
      {"silent", "exit 3", "microphone: arecord exited with status 3", 0},
      {"killed by someone else", "kill -9 $$", "microphone: arecord was ended by signal 9", 0},
      {"device gone after a second",
       "head -c 32000 /dev/zero > \"${12}\"; echo 'arecord: pcm_read:2221: read error: No such "
       "device' >&2; exit 1",
       "microphone: arecord: pcm_read:2221: read error: No such device", 32000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin("arecord", c.recorder);
    const std::string id = std::to_string(500 + n++);
    const fs::path wav = wav_for(id);
    ASSERT_TRUE(capture_start(wav, slot).ok());
    RecorderCheck check;
    ASSERT_TRUE(test::wait_until(
        [&] { return (check = check_capture(slot)).state != RecorderState::Recording; }, 10s));
    EXPECT_EQ(check.state, RecorderState::Failed);
    EXPECT_EQ(check.failure, c.failure);
    EXPECT_LE(slot->capture->error_tail.size(), kErrorTailBytes);

    auto stopped = capture_stop(slot);
    if (c.samples == 0) {
      ASSERT_FALSE(stopped.ok());
      EXPECT_EQ(stopped.error(), c.failure);
      EXPECT_FALSE(fs::exists(wav));
    } else {
      ASSERT_TRUE(stopped.ok()) << stopped.error();
      EXPECT_EQ(stopped->recorder_failure, c.failure);
      EXPECT_EQ(fs::file_size(wav), 44 + c.samples);
    }
    EXPECT_FALSE(fs::exists(audio_file_path(id + ".raw")));
  }
  standin("arecord", "exec sleep 30");
  EXPECT_TRUE(capture_start(wav_for("599"), slot).ok());
  EXPECT_EQ(check_capture(slot).state, RecorderState::Recording);
  (void)capture_stop(slot);
}

// The real arecord where ALSA has no capture device: it gives up at once,
// and its own reason is what the capture reports.
TEST_F(CaptureTest, RealArecordWithoutACaptureDeviceSaysSo) {
  test::spit(root() / "no-device.conf", "</usr/share/alsa/alsa.conf>\n");
  test::set_env("ALSA_CONFIG_PATH", (root() / "no-device.conf").string());
  const fs::path wav = wav_for("550");
  ASSERT_TRUE(capture_start(wav, slot).ok());
  RecorderCheck check;
  ASSERT_TRUE(test::wait_until(
      [&] { return (check = check_capture(slot)).state != RecorderState::Recording; }, 10s));
  EXPECT_EQ(check.state, RecorderState::Failed);
  EXPECT_EQ(check.failure.rfind("microphone: arecord: ", 0), 0u) << check.failure;
  EXPECT_NE(check.failure.find("audio open error"), std::string::npos) << check.failure;
  auto stopped = capture_stop(slot);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), check.failure);
  EXPECT_FALSE(fs::exists(wav));
}

// A stop before the recorder wrote any sample is an empty recording with
// its reason, whether or not the recorder had made its file: the real
// arecord still opening a microphone that has given nothing yet, and a
// recorder that made its file and wrote nothing into it.
TEST_F(CaptureTest, AStopBeforeAnySampleIsAnEmptyRecordingWithItsReason) {
  const fs::path fifo = root() / "silent-mic.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  use_file_microphone(fifo);  // nobody ever writes into it
  ASSERT_TRUE(capture_start(wav_for("560"), slot).ok());
  auto stopped = capture_stop(slot);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), kNothingRecorded);
  EXPECT_FALSE(fs::exists(wav_for("560")));
  EXPECT_FALSE(fs::exists(audio_file_path("560.raw")));

  standin("arecord", ": > \"${12}\"; exec sleep 30");
  ASSERT_TRUE(capture_start(wav_for("561"), slot).ok());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(audio_file_path("561.raw")); }, 10s));
  stopped = capture_stop(slot);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), kNothingRecorded);
  EXPECT_FALSE(fs::exists(wav_for("561")));
  EXPECT_FALSE(fs::exists(audio_file_path("561.raw")));
}

// The recorder ends with the thread that started it, and so with the
// program, however the program ends.
TEST_F(CaptureTest, TheRecorderEndsWithTheThreadThatStartedIt) {
  standin("arecord", "exec sleep 60");
  std::thread([&] { ASSERT_TRUE(capture_start(wav_for("570"), slot).ok()); }).join();
  RecorderCheck check;
  ASSERT_TRUE(test::wait_until(
      [&] { return (check = check_capture(slot)).state != RecorderState::Recording; }, 10s));
  EXPECT_EQ(check.failure, "microphone: arecord was ended by signal 9");
  (void)capture_stop(slot);
}

TEST_F(CaptureTest, MissingArecord) {
  test::set_env("PATH", standins().string());
  auto started = capture_start(wav_for("600"), slot);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "arecord: No such file or directory (os error 2). Is a microphone connected?");
  EXPECT_FALSE(slot->capture.has_value());
  EXPECT_FALSE(fs::exists(audio_file_path("600.raw")));
}

TEST_F(CaptureTest, WavWriteFailureKeepsTheRawFile) {
  standin("arecord", "printf 'abcd' > \"${12}\"; exec sleep 30");
  const fs::path wav = wav_for("700");
  ASSERT_TRUE(capture_start(wav, slot).ok());
  const fs::path raw = audio_file_path("700.raw");
  for (int i = 0; i < 300 && !fs::exists(raw); ++i) std::this_thread::sleep_for(10ms);
  fs::create_directories(wav);  // the WAV cannot be written
  auto stopped = capture_stop(slot);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "write wav: Is a directory (os error 21)");
  EXPECT_EQ(test::slurp(raw), "abcd");
  EXPECT_FALSE(slot->capture.has_value());
}

TEST_F(CaptureTest, DurationIsWallClockFromStartToReap) {
  standin("arecord", "exec sleep 30");
  const fs::path wav = wav_for("800");
  ASSERT_TRUE(capture_start(wav, slot).ok());
  test::spit(audio_file_path("800.raw"), std::string(1000, 'x'));
  std::this_thread::sleep_for(300ms);
  auto done = capture_stop(slot);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_GE(done->duration_ms, 300u);
  EXPECT_LT(done->duration_ms, 3000u);
}

TEST_F(CaptureTest, StartsAndStopsFromManyThreadsKeepOneRecorder) {
  standin("arecord", "exec sleep 30");
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (capture_start(wav_for(std::to_string(900 + t)), slot).ok()) ++started;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(started.load(), 1);
  (void)capture_stop(slot);
  EXPECT_FALSE(slot->capture.has_value());
}

// A run that ended while it recorded leaves its arecord running, at the
// pace of the microphone, for up to 600 s. The next start's recovery stops
// it before it reads the raw file, so that the WAV holds every sample it
// recorded and the microphone is let go; a recorder writing a file no
// interrupted entry names is not ours to stop.
TEST_F(CaptureTest, RecoveryStopsTheRecorderAnEndedRunLeftRunning) {
  test::PacedMicrophone other_microphone(root() / "other-mic", speech_like_fixture(8000));
  const std::string other_config =
      "ALSA_CONFIG_PATH=" + (root() / "other-mic/asound.conf").string();
  test::PacedMicrophone microphone(root() / "mic", speech_like_fixture(48000));

  Entry left = add_entry(new_entry(1000));
  const fs::path raw = audio_file_path("1000.raw");
  auto recorder = spawn_process(arecord_arguments(raw));
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  const fs::path unnamed = audio_file_path("unnamed.raw");
  SpawnOptions other;
  other.extra_env = {other_config};
  auto bystander = spawn_process(arecord_arguments(unnamed), other);
  ASSERT_TRUE(bystander.ok()) << bystander.error();
  std::error_code ec;
  ASSERT_TRUE(test::wait_until([&] { return fs::file_size(raw, ec) >= 32000 && !ec; }, 10s));

  testing::internal::CaptureStderr();
  EXPECT_EQ(recover_interrupted(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] stopped the recorder an earlier run left recording into " + raw.string() +
                "\n[tellanvoss] 1 interrupted recording(s) kept for retry\n");

  // Ended before its file was read: the WAV holds all it wrote.
  const auto status = recorder->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  const std::string wav = test::slurp(audio_file_path("1000.wav"));
  ASSERT_GE(wav.size(), 44u + 32000u);
  EXPECT_TRUE(microphone.is_stream_prefix(std::string_view(wav).substr(44)));
  EXPECT_FALSE(fs::exists(raw));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(microphone.idle());
  EXPECT_EQ(load_history()[0].error,
            "interrupted \u2014 the recording was recovered, press Transcribe again");

  EXPECT_FALSE(bystander->try_wait().has_value());
  bystander->signal(SIGKILL);
  (void)bystander->wait();
}

}  // namespace
}  // namespace tv
