// The real program with its data directory on a small file system that fills
// up during a dictation: the dictation ends with a clear error that the
// widget shows, nothing stored before is damaged, the next dictation after
// space is freed works, and the next start recovers what the full disk cut
// short. The file system is a tmpfs mounted in a mount namespace of the
// test's own (as root), so nothing outside the test sees it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "support/app_fixture.h"
#include "support/paced_microphone.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppTest;
using test::joined;
using test::kHotkeyLine;

constexpr std::array<uint8_t, 3> kErrorAmber{0xff, 0xb0, 0x2e};

class FullDiskTest : public AppTest {
 protected:
  void SetUp() override {
    // Before any thread exists: a process with threads cannot leave the
    // mount namespace it shares with them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "cannot make a mount namespace of its own: " << std::strerror(errno);
    }
    // Mounts made here must not reach the namespace the test came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(data());
    ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = true;
    microphone_ = std::make_unique<test::PacedMicrophone>(root() / "paced",
                                                          test::PacedMicrophone::noise(4, 11));
    engine_in_place();
    port_ = free_port();
    write_settings({{"port", port_}});
  }

  void TearDown() override {
    app_.reset();
    microphone_.reset();
    if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
    AppTest::TearDown();
  }

  void start() {
    app_ = start_app_and_wait(port_);
    ASSERT_TRUE(app_);
    ASSERT_TRUE(wait_viewable(test::kWidgetTitle, 10s));
  }

  // Records for `length`, stops, and gives the answer to the stop.
  std::string dictate(std::chrono::milliseconds length) {
    EXPECT_TRUE(test::wait_until([&] { return microphone_->idle(); }, 5s));
    const std::string started = request("POST", port_, "/start");
    EXPECT_NE(started.find("\"ok\":true"), std::string::npos) << started;
    std::this_thread::sleep_for(length);
    return request("POST", port_, "/stop");
  }

  bool widget_shows(std::array<uint8_t, 3> colour) {
    return test::wait_until(
        [&] {
          const auto widget = viewable(test::kWidgetTitle);
          if (!widget) return false;
          auto shot = test::capture_window(display(), widget->id, artefact("widget"));
          return shot && shot->count_near(colour, 40) >= 12;
        },
        10s);
  }

  uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(data().c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Fills the file system until only about `room` bytes are left.
  void fill_leaving(uint64_t room) {
    std::ofstream filler(data() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (free_bytes() > room && filler.write(block.data(), block.size()).flush()) {
    }
  }

  // The WAV of the entry: its samples are what the microphone gave.
  std::string samples_of(const Entry& e) {
    const std::string wav = test::slurp(data() / "audio" / (e.id + ".wav"));
    EXPECT_GE(wav.size(), 44u) << e.id;
    const std::string samples = wav.size() >= 44 ? wav.substr(44) : "";
    EXPECT_TRUE(microphone_->is_stream_prefix(samples)) << e.id;
    return samples;
  }

  std::unique_ptr<test::PacedMicrophone> microphone_;
  std::unique_ptr<test::RunningProgram> app_;
  uint16_t port_ = 0;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, ADictationThatFillsTheDiskFailsClearlyAndDamagesNothing) {
  start();
  ASSERT_FALSE(HasFatalFailure());

  // One dictation that is kept.
  const std::string first = dictate(1200ms);
  ASSERT_NE(first.find("\"ok\":true"), std::string::npos) << first;
  const auto kept = wait_for_newest(EntryStatus::Done, 10s);
  ASSERT_TRUE(kept);
  const std::string kept_history = test::slurp(history_path());
  const std::string kept_samples = samples_of(*kept);
  ASSERT_GE(kept_samples.size(), 32000u);

  // Room for the history, not for the next recording: the disk fills up
  // while it records, the recorder gives up, and the dictation ends by
  // itself with the error (the WAV cannot be written either), before any
  // stop.
  fill_leaving(64 * 1024);
  ASSERT_TRUE(test::wait_until([&] { return microphone_->idle(); }, 5s));
  const std::string started = request("POST", port_, "/start");
  ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started;
  EXPECT_TRUE(test::wait_until(
      [&] {
        return request("GET", port_, "/status").find("\"phase\":\"idle\"") != std::string::npos;
      },
      20s));
  EXPECT_TRUE(widget_shows(kErrorAmber));
  const std::string stopped = request("POST", port_, "/stop");
  EXPECT_EQ(stopped, json({{"error", "not recording"}, {"ok", false}}).dump()) << stopped;
  EXPECT_LT(free_bytes(), 8192u);

  // What was stored before is as it was, and nothing half-written lies
  // beside it.
  auto parsed = parse_history(test::slurp(history_path()));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_GE(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0], *kept);
  EXPECT_EQ(test::slurp(history_path()).substr(0, kept_history.size() - 2),
            kept_history.substr(0, kept_history.size() - 2));
  EXPECT_EQ(samples_of(*kept), kept_samples);
  EXPECT_EQ(test::temporaries_beside(history_path()), std::vector<std::string>{});
  for (const auto& f : fs::directory_iterator(data() / "audio")) {
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
  }
  const std::string cut_short = (*parsed).size() > 1 ? (*parsed)[1].id : std::string();

  // Space again: the next dictation works.
  fs::remove(data() / "filler");
  const std::string after = dictate(1200ms);
  EXPECT_NE(after.find("\"ok\":true"), std::string::npos) << after;
  EXPECT_NE(after.find("\"text\":\"hello world\""), std::string::npos) << after;
  const auto done = wait_for_newest(EntryStatus::Done, 10s);
  ASSERT_TRUE(done);
  EXPECT_NE(done->id, kept->id);
  EXPECT_GE(samples_of(*done).size(), 32000u);

  // The next start keeps what the full disk cut short: the raw capture
  // becomes the entry's WAV.
  app_.reset();
  start();
  const auto entries = load_history();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], *kept);
  const Entry& recovered = entries[1];
  EXPECT_EQ(recovered.id, cut_short.empty() ? recovered.id : cut_short);
  EXPECT_EQ(recovered.status, EntryStatus::Interrupted);
  EXPECT_EQ(recovered.error,
            "interrupted \u2014 the recording was recovered, press Transcribe again");
  EXPECT_GT(samples_of(recovered).size(), 16000u);
  EXPECT_FALSE(fs::exists(data() / "audio" / (recovered.id + ".raw")));
  const std::string retried = request("POST", port_, "/history/" + recovered.id + "/retry");
  EXPECT_NE(retried.find("\"ok\":true"), std::string::npos) << retried;
  EXPECT_EQ(load_history()[1].status, EntryStatus::Done);
}

}  // namespace
}  // namespace tv
