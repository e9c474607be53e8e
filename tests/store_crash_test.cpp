// A writer killed at any moment leaves the old or the new file, never a
// mixed or truncated one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "history/history.h"
#include "settings/settings.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// The child saves in a loop and never returns from it, so it cannot run on into the rest of the
// test program. The parent checks the file after each kill, with no writer left.
class StoreCrashTest : public test::IsolatedTest {
 protected:
  // Forks a child that runs `save(i)` for i = 0, 1, 2, ... until it is
  // killed with SIGKILL after a random delay; then `check` judges the file.
  template <class Save, class Check>
  void kill_writer_repeatedly(Save save, Check check) {
    // A fixed seed gives the same delays, 0 to 20 ms, in every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 40; ++round) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (unsigned i = 0;; ++i) save(i);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      kill(pid, SIGKILL);
      int status = 0;
      // Waits until the child is really gone, so the check cannot race with a last write.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status));
      check();
    }
  }
};

TEST_F(StoreCrashTest, SettingsFileAlwaysParsesAsOneOfTheWrittenRecords) {
  Settings small = default_settings();
  Settings large = default_settings();
  // A long record takes longer to write, which gives the kill more chance to land in the middle.
  large.model = std::string(300000, 'm');
  large.port = 1;
  // The file must exist even if the child dies before its first save.
  ASSERT_TRUE(save_settings(small).ok());
  const fs::path file = home() / ".config/tellanvoss/settings.json";
  kill_writer_repeatedly([&](unsigned i) { (void)save_settings(i % 2 ? large : small); },
                         [&] {
                           const auto loaded = load_settings_with_state();
                           ASSERT_EQ(loaded.state, SettingsFileState::Parsed);
                           ASSERT_TRUE(loaded.settings == small || loaded.settings == large);
                         });
}

TEST_F(StoreCrashTest, HistoryFileAlwaysParsesAsOneOfTheWrittenLists) {
  std::vector<Entry> one = {new_entry(1)};
  std::vector<Entry> many;
  // 100 entries of 3000 characters make about 300,000, against a single entry in the other list.
  for (uint64_t i = 0; i < 100; ++i) {
    Entry e = new_entry(100 + i);
    e.text = std::string(3000, 't');
    many.push_back(e);
  }
  ASSERT_TRUE(save_history(one).ok());
  kill_writer_repeatedly([&](unsigned i) { (void)save_history(i % 2 ? many : one); },
                         [&] {
                           // Parsed here directly, so a damaged file shows up as an error with its
                           // reason.
                           const std::string text = test::slurp(history_path());
                           auto parsed = parse_history(text);
                           ASSERT_TRUE(parsed.ok()) << parsed.error();
                           ASSERT_TRUE(*parsed == one || *parsed == many);
                         });
}

}  // namespace
}  // namespace tv
