// One program per user, and a start that inherits a careless parent's
// process state: the real program under Xvfb and openbox.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "support/app_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppTest;
using test::joined;
using test::kHotkeyLine;


class InstanceTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    engine_in_place();
    transcript_will_be("Kept apart.");
    port = free_port();
    write_settings({{"port", port}});
  }
  // The program, started and with a dictation running.
  std::unique_ptr<test::RunningProgram> recording_app() {
    auto app = start_app_and_wait(port);
    if (!app) return nullptr;
    EXPECT_NE(request("POST", port, "/toggle").find("\"ok\":true"), std::string::npos);
    return app;
  }
  uint16_t port = 0;
};

TEST_F(InstanceTest, ASecondStartIsRefusedAndTheFirstDictationGoesOn) {
  auto first = recording_app();
  ASSERT_TRUE(first);
  const auto recording = wait_for_newest(EntryStatus::Recording, 10s);
  ASSERT_TRUE(recording);
  const fs::path raw = data() / "audio" / (recording->id + ".raw");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(raw); }, 10s));

  const auto second = test::run_program({}, 30s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "[tellanvoss] Tellanvoss is already running\n");
  // It opened no window and touched neither the entry nor its capture.
  size_t widgets = 0;
  for (const auto& w : test::windows_titled(display(), test::kWidgetTitle)) widgets += w.viewable;
  EXPECT_EQ(widgets, 1u);
  const auto entries = load_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entry_to_json(entries[0]), entry_to_json(*recording));
  EXPECT_TRUE(fs::exists(raw));

  // The first one stops its dictation as if nothing had happened.
  const std::string stopped = request("POST", port, "/toggle");
  EXPECT_NE(stopped.find("\"text\":\"Kept apart.\""), std::string::npos) << stopped;
  const auto done = wait_for_newest(EntryStatus::Done, 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, recording->id);
  EXPECT_TRUE(fs::exists(data() / "audio" / (recording->id + ".wav")));
  // --autostart is not held back by the running program.
  EXPECT_EQ(test::run_program({"--autostart", "on"}).out, "autostart enabled\n");
}

TEST_F(InstanceTest, AKilledProgramLeavesNoLockBehind) {
  auto first = recording_app();
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_for_newest(EntryStatus::Recording, 10s));
  // Killed mid-dictation; its recorder may still be running.
  first->send_signal(SIGKILL);
  ASSERT_EQ(first->wait_for_exit(10s), 128 + SIGKILL);

  auto again = start_app();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->wait_for_line(kHotkeyLine, 30s)) << joined((*again)->own_lines());
  EXPECT_TRUE(
      (*again)->wait_for_line("[tellanvoss] 1 interrupted recording(s) kept for retry", 1s));
  EXPECT_FALSE((*again)->wait_for_line("already running", 0ms));
}

TEST_F(InstanceTest, APortHeldByAnotherProgramLeavesTheProgramRunning) {
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_line(kHotkeyLine, 30s)) << joined((*app)->own_lines());
  const auto failed = (*app)->wait_for_line("[tellanvoss] control endpoint", 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "[tellanvoss] control endpoint failed: bind 127.0.0.1:" +
                              std::to_string(port) + ": Address already in use (os error 98)");
  // Still running, widget shown, and the hotkey still toggles.
  EXPECT_TRUE(wait_viewable(test::kWidgetTitle, 10s));
  on_display("xdotool key ctrl+space");
  EXPECT_TRUE(wait_for_newest(EntryStatus::Recording, 10s));
  EXPECT_FALSE((*app)->wait_for_exit(0ms));
}

TEST_F(InstanceTest, ACarelessParentsProcessStateIsPutRight) {
  // SIGCHLD ignored (every wait for a child would fail), SIGTERM blocked,
  // and descriptor 2 closed (the next file opened would get the log).
  auto app = start_app(test::careless_parent(true));
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(endpoint_answers(port));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string((*app)->pid()) + "/fd/2"), "/dev/null");

  // A whole dictation: arecord and the transcriber are waited for.
  ASSERT_NE(request("POST", port, "/toggle").find("\"ok\":true"), std::string::npos);
  const auto recording = wait_for_newest(EntryStatus::Recording, 10s);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(wait_for_audio(*recording, 10s));
  const std::string stopped = request("POST", port, "/toggle");
  EXPECT_NE(stopped.find("\"text\":\"Kept apart.\""), std::string::npos) << stopped;
  EXPECT_TRUE(wait_for_newest(EntryStatus::Done, 10s));

  // No log line went into a file of the program's.
  for (const fs::path& file :
       {data() / "instance.lock", settings_file(), data() / "history.json"}) {
    EXPECT_EQ(test::slurp(file).find("[tellanvoss]"), std::string::npos) << file;
  }
  // SIGTERM reaches it: the mask was cleared.
  (*app)->send_signal(SIGTERM);
  EXPECT_EQ((*app)->wait_for_exit(5s), 128 + SIGTERM);
}

}  // namespace
}  // namespace tv
