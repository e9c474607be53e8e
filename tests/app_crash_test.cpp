// The real program killed with SIGKILL at random moments of its dictations
// (while it starts and saves its settings, while a dictation starts, records,
// stops, transcribes or finishes) and started again each time, with a
// microphone that records in real time. After every start that got through:
// both data files parse, the earlier entries are as they were, every
// interrupted dictation is an `interrupted` entry whose WAV holds what was
// recorded, no recorder of a killed run is still recording, and a retry
// through the control endpoint turns each into a `done` entry.
//
// The cycles are spread over shards that ctest runs side by side, each with a
// display, a HOME and a port of its own. The seed of a shard is printed;
// TELLANVOSS_CRASH_SEED replays one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/unique_fd.h"
#include "settings/settings.h"
#include "support/app_fixture.h"
#include "support/engine_fixtures.h"
#include "support/paced_microphone.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppTest;
using test::Clock;
using test::joined;
using test::kHotkeyLine;
using test::RunningProgram;

constexpr int kShards = 8;
constexpr int kCyclesPerShard = 25;

constexpr const char* kRecoveredNote =
    "interrupted \u2014 the recording was recovered, press Transcribe again";
constexpr const char* kStoppedNote = "interrupted \u2014 the app stopped before this finished";

// Where in a dictation the kill lands.
enum class KillPoint { StartUp, Starting, Recording, Stopping, Transcribing, Finishing };
constexpr KillPoint kDictationKillPoints[] = {KillPoint::Starting, KillPoint::Recording,
                                              KillPoint::Stopping, KillPoint::Transcribing,
                                              KillPoint::Finishing};

const char* name_of(KillPoint point) {
  static const std::map<KillPoint, const char*> names = {
      {KillPoint::StartUp, "while starting up"},
      {KillPoint::Starting, "while a dictation starts"},
      {KillPoint::Recording, "while recording"},
      {KillPoint::Stopping, "while stopping"},
      {KillPoint::Transcribing, "while transcribing"},
      {KillPoint::Finishing, "while finishing"}};
  return names.at(point);
}

// A dictation the kill cut short, as it stood on disk just after the kill.
struct Interrupted {
  std::string id;
  KillPoint point;
  EntryStatus status_at_kill;
  size_t recorded_at_kill = 0;  // sample bytes in the raw file or the WAV
};

// The processes whose command line mentions `needle` (zombies have none);
// with `program`, only those running it.
std::vector<pid_t> processes_mentioning(const std::string& needle,
                                        const std::string& program = {}) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = test::slurp(dir.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    if (!program.empty() && cmdline.substr(0, cmdline.find('\0')) != program) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

size_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

class CrashTest : public AppTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    uint64_t seed = std::random_device{}();
    if (const char* given = std::getenv("TELLANVOSS_CRASH_SEED")) seed = std::stoull(given);
    std::cout << "seed " << seed << " (TELLANVOSS_CRASH_SEED replays it)\n";
    random_.seed(seed);
    microphone_ = std::make_unique<test::PacedMicrophone>(root() / "paced",
                                                          test::PacedMicrophone::noise(3, 7));
    install_engine();
    port_ = free_port();
    write_settings({{"port", port_}});
    expected_settings_ = default_settings();
    expected_settings_.port = port_;
  }

  void TearDown() override {
    app_.reset();
    // Whatever recorder a failed run left behind ends with the test.
    for (pid_t pid : processes_mentioning(audio_dir().string())) ::kill(pid, SIGKILL);
    microphone_.reset();
    AppTest::TearDown();
  }

  fs::path audio_dir() const { return data() / "audio"; }

  // The stand-in engine (the real transcriber script with the stand-in
  // package) behind a wrapper that waits `engine.delay` seconds before a
  // transcription and notes the WAV of every transcription that ended.
  void install_engine() {
    engine_in_place();
    const fs::path real = test::write_python_wrapper(root() / "engine/bin/python-real");
    const fs::path py = root() / "engine/bin/python";
    test::spit(py,
               "#!/bin/sh\n"
               "if [ \"$1\" != -c ] && [ -s '" +
                   delay_file().string() + "' ]; then sleep \"$(cat '" + delay_file().string() +
                   "')\"; fi\n"
                   "'" +
                   real.string() +
                   "' \"$@\"\n"
                   "status=$?\n"
                   "[ \"$1\" = -c ] || echo \"$2\" >> '" +
                   ended_file().string() +
                   "'\n"
                   "exit $status\n");
    fs::permissions(py, static_cast<fs::perms>(0755));
  }
  fs::path delay_file() const { return root() / "engine.delay"; }
  fs::path ended_file() const { return root() / "engine.ended"; }
  // Whether a transcription of the entry's WAV has ended.
  bool transcription_ended(const std::string& id) const {
    return test::slurp(ended_file()).find("/" + id + ".wav\n") != std::string::npos;
  }

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // Sends a request to the control endpoint without waiting for the answer;
  // the connection stays open until the next one.
  void send_request(const std::string& method, const std::string& path) {
    pending_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(pending_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string text = method + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(pending_.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  void start_program() {
    auto app = start_app();
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  void kill_program() {
    app_->send_signal(SIGKILL);
    // The kernel reaps a killed process once it has torn down its memory:
    // on a machine whose every core is busy that took 11 to 15 s (measured;
    // the last thread waits in exit_mmap), so the limit only guards against
    // a process that never ends.
    ASSERT_EQ(app_->wait_for_exit(120s), 128 + SIGKILL);
  }

  // Waits until the start-up sequence has run and the endpoint answers.
  void wait_until_ready() {
    ASSERT_TRUE(app_->wait_for_line(kHotkeyLine, 60s)) << everything_about_the_program();
    ASSERT_TRUE(endpoint_answers(port_)) << everything_about_the_program();
  }

  // For a start that did not get through: what it wrote, and where each of
  // its threads and of its children's waits.
  std::string everything_about_the_program() {
    std::string text = "standard error:\n";
    for (const auto& line : app_->lines()) text += line.text + "\n";
    const auto describe = [&](pid_t pid) {
      const fs::path proc = "/proc/" + std::to_string(pid);
      std::string cmdline = test::slurp(proc / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      text += std::to_string(pid) + ": " + cmdline + "\n";
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        text += "  " + task.path().filename().string() + " " + test::slurp(task.path() / "comm");
        text += "    waits in " + test::slurp(task.path() / "wchan") + "\n";
      }
    };
    describe(app_->pid());
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
      const std::string stat = test::slurp(dir.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == app_->pid()) describe(std::stoi(dir.path().filename().string()));
    }
    return text;
  }

  std::vector<Entry> history_as_stored() {
    const std::string text = test::slurp(history_path());
    if (text.empty() && !fs::exists(history_path())) return {};
    auto parsed = parse_history(text);
    EXPECT_TRUE(parsed) << "history.json does not parse: " << parsed.error() << "\n" << text;
    return parsed ? *parsed : std::vector<Entry>{};
  }

  std::optional<Entry> stored(const std::string& id) {
    for (auto& e : history_as_stored()) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }

  // Notes the dictation the kill cut short, if it had got an entry.
  void note_interrupted(KillPoint point) {
    for (const auto& e : history_as_stored()) {
      if (known_.contains(e.id)) continue;
      const fs::path raw = audio_dir() / (e.id + ".raw");
      const size_t wav = file_size_or_zero(audio_dir() / (e.id + ".wav"));
      interrupted_.push_back({e.id, point, e.status,
                              std::max(file_size_or_zero(raw), wav > 44 ? wav - 44 : size_t{0})});
      known_[e.id] = e;
    }
  }

  // A whole WAV whose samples are what the microphone gave, at least
  // `recorded` bytes of them.
  void expect_recording(const std::string& id, size_t recorded) {
    const std::string wav = test::slurp(audio_dir() / (id + ".wav"));
    ASSERT_GE(wav.size(), 44u) << id;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), wav.size() - 8) << id << ": the header does not match the file";
    EXPECT_EQ(u32_at(wav, 40), wav.size() - 44) << id << ": the header does not match the file";
    const std::string samples = wav.substr(44);
    EXPECT_TRUE(microphone_->is_stream_prefix(samples))
        << id << ": the WAV holds other samples than the microphone gave";
    EXPECT_GE(samples.size(), recorded) << id << ": samples recorded before the kill are missing";
  }

  // What must hold after every start that got through.
  void check_after_restart() {
    const LoadedSettings settings = load_settings_with_state();
    EXPECT_EQ(settings.state, FileState::Parsed) << test::slurp(settings_file());
    EXPECT_EQ(settings.settings, expected_settings_) << test::slurp(settings_file());

    const std::vector<Entry> entries = history_as_stored();
    for (const auto& e : entries) {
      EXPECT_NE(e.status, EntryStatus::Recording) << e.id;
      EXPECT_NE(e.status, EntryStatus::Transcribing) << e.id;
    }
    // Nothing stored earlier was lost or changed.
    for (const auto& [id, before] : known_) {
      const auto it =
          std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
      ASSERT_NE(it, entries.end()) << "entry " << id << " is gone";
      if (before.status == EntryStatus::Done) {
        EXPECT_EQ(it->status, EntryStatus::Done) << id;
        EXPECT_EQ(it->text, before.text) << id;
      }
    }

    for (const auto& cut : interrupted_) {
      SCOPED_TRACE("entry " + cut.id + " killed " + name_of(cut.point));
      const auto e = stored(cut.id);
      ASSERT_TRUE(e);
      // A kill that came after the dictation had ended cut nothing short.
      if (cut.status_at_kill != EntryStatus::Recording &&
          cut.status_at_kill != EntryStatus::Transcribing) {
        EXPECT_EQ(e->status, cut.status_at_kill);
        if (e->status == EntryStatus::Done) expect_recording(cut.id, cut.recorded_at_kill);
        known_[cut.id] = *e;
        continue;
      }
      EXPECT_EQ(e->status, EntryStatus::Interrupted);
      const bool has_wav = fs::exists(audio_dir() / (cut.id + ".wav"));
      EXPECT_EQ(e->error, has_wav ? kRecoveredNote : kStoppedNote);
      if (has_wav) {
        expect_recording(cut.id, cut.recorded_at_kill);
      } else {
        // Only what was too short to keep (16000 bytes or less) is dropped.
        EXPECT_LE(cut.recorded_at_kill, 16000u);
        EXPECT_LE(file_size_or_zero(audio_dir() / (cut.id + ".raw")), 16000u);
      }
    }

    // Once the start has recovered, nothing records into the audio directory.
    const auto recorders = processes_mentioning(audio_dir().string(), "arecord");
    EXPECT_TRUE(recorders.empty())
        << recorders.size() << " recorder(s) of a killed run still recording";

    // A retry turns every recovered dictation into a done entry.
    for (const auto& cut : interrupted_) {
      auto e = stored(cut.id);
      if (!e || e->status != EntryStatus::Interrupted ||
          !fs::exists(audio_dir() / (cut.id + ".wav"))) {
        if (e) known_[cut.id] = *e;
        continue;
      }
      const std::string reply = request("POST", port_, "/history/" + cut.id + "/retry");
      EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << cut.id << ": " << reply;
      e = stored(cut.id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->status, EntryStatus::Done) << cut.id;
      known_[cut.id] = *e;
      ++retried_;
    }
    interrupted_.clear();
  }

  // One dictation cut short at `point` by a kill.
  void dictate_and_kill(KillPoint point) {
    // The recorder of the previous dictation has let go of the microphone.
    ASSERT_TRUE(test::wait_until([&] { return microphone_->idle(); }, 5s));
    test::spit(delay_file(), point == KillPoint::Transcribing ? "5" : "");
    if (point == KillPoint::Starting) {
      send_request("POST", "/start");
      sleep_ms(uniform(0, 25));
    } else {
      const std::string started = request("POST", port_, "/start");
      ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started;
      if (point == KillPoint::Recording) {
        sleep_ms(uniform(0, 1500));
      } else {
        // Long enough to be kept (over 16000 bytes of samples).
        sleep_ms(uniform(700, 1200));
        send_request("POST", "/stop");
        if (point == KillPoint::Stopping) {
          sleep_ms(uniform(0, 40));
        } else if (point == KillPoint::Transcribing) {
          ASSERT_TRUE(test::wait_until(
              [&] {
                const auto entries = history_as_stored();
                return !entries.empty() && entries.back().status == EntryStatus::Transcribing;
              },
              5s));
          sleep_ms(uniform(0, 300));
        } else {
          const auto entries = history_as_stored();
          ASSERT_FALSE(entries.empty());
          const std::string id = entries.back().id;
          ASSERT_TRUE(test::wait_until([&] { return transcription_ended(id); }, 10s));
          sleep_ms(uniform(0, 150));
        }
      }
    }
    kill_program();
    note_interrupted(point);
  }

  std::mt19937_64 random_;
  std::unique_ptr<test::PacedMicrophone> microphone_;
  uint16_t port_ = 0;
  Settings expected_settings_;
  std::unique_ptr<RunningProgram> app_;
  UniqueFd pending_;
  std::map<std::string, Entry> known_;
  std::vector<Interrupted> interrupted_;
  size_t retried_ = 0;
};

TEST_P(CrashTest, KilledAtRandomMomentsOfItsDictations) {
  // The first start shows how long the start-up takes and when it writes
  // its settings back: a start that recovers a killed dictation is itself
  // killed, now and then, at random around that write or anywhere before it
  // is ready.
  const auto wall_before = std::chrono::system_clock::now();
  const auto started = Clock::now();
  start_program();
  wait_until_ready();
  const int ready_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const int settings_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(written - wall_before).count());
  check_after_restart();

  std::map<KillPoint, int> kills;
  for (int cycle = 0; cycle < kCyclesPerShard && !HasFailure(); ++cycle) {
    const KillPoint point = kDictationKillPoints[uniform(0, std::size(kDictationKillPoints) - 1)];
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", killed " + name_of(point));
    dictate_and_kill(point);
    if (HasFatalFailure()) break;
    ++kills[point];
    if (uniform(0, 2) == 0) {
      start_program();
      sleep_ms(uniform(0, 1) ? std::max(0, settings_ms + uniform(-40, 40)) : uniform(0, ready_ms));
      kill_program();
      ++kills[KillPoint::StartUp];
    }
    start_program();
    wait_until_ready();
    check_after_restart();
  }

  int total = 0;
  for (const auto& [point, count] : kills) {
    std::cout << count << " killed " << name_of(point) << "\n";
    total += count;
  }
  std::cout << retried_ << " interrupted dictations retried to done\n";
  EXPECT_GE(total, kCyclesPerShard);
}

// Killed while it records, the program takes its recorder with it: within
// a second no recorder of that run is left, and the next start recovers the
// dictation as `interrupted` with a WAV of just what was recorded before the
// kill.
TEST_F(CrashTest, TheRecorderNeverOutlivesTheProgram) {
  start_program();
  wait_until_ready();
  const auto began = Clock::now();
  const std::string started = request("POST", port_, "/start");
  ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started;
  const auto entries = history_as_stored();
  ASSERT_FALSE(entries.empty());
  const std::string id = entries.back().id;
  const fs::path raw = audio_dir() / (id + ".raw");
  ASSERT_TRUE(test::wait_until([&] { return file_size_or_zero(raw) >= 32000; }, 10s));
  ASSERT_FALSE(processes_mentioning(raw.string(), "arecord").empty());

  kill_program();
  const auto killed = Clock::now();
  EXPECT_TRUE(test::wait_until(
      [&] { return processes_mentioning(audio_dir().string(), "arecord").empty(); }, 1s))
      << "a recorder of the killed run is still recording";
  const size_t recorded = file_size_or_zero(raw);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(killed - began).count();
  EXPECT_LE(recorded, static_cast<size_t>(elapsed_ms + 1000) * 32);
  EXPECT_TRUE(test::wait_until([&] { return microphone_->idle(); }, 5s));

  start_program();
  wait_until_ready();
  const auto e = stored(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, EntryStatus::Interrupted);
  EXPECT_EQ(e->error, kRecoveredNote);
  const std::string wav = test::slurp(audio_dir() / (id + ".wav"));
  EXPECT_EQ(wav.size(), 44 + recorded);
  EXPECT_TRUE(microphone_->is_stream_prefix(std::string_view(wav).substr(44)));
  EXPECT_FALSE(fs::exists(raw));
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tv
