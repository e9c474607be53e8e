// The program's windows as a user meets them, on Xvfb with openbox and with
// real clicks: Settings and History closed with Alt+F4 and opened again from
// the widget, History's Paste landing in the window the user was typing in,
// and the pages coming back after their process was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include "history/history.h"
#include "support/app_fixture.h"
#include "support/entries.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::AppTest;
using test::joined;

using Colour = std::array<uint8_t, 3>;
constexpr Colour kIdleGrey{0x6c, 0x65, 0x80};
constexpr Colour kRecordingRed{0xff, 0x4d, 0x5e};
constexpr Colour kDoneGreen{0x43, 0xd1, 0x7e};
constexpr Colour kPageBackground{0x14, 0x11, 0x1c};  // settings and history
constexpr Colour kCopyPurple{0x9b, 0x6d, 0xff};      // History's Copy buttons

// Where the pill's two buttons sit, from the widget's left edge.
constexpr int kHistoryButton = 281;
constexpr int kSettingsButton = 308;

class WindowsTest : public AppTest {
 protected:
  void start() {
    write_settings({{"port", port}});
    app = start_app_and_wait(port);
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_viewable(test::kWidgetTitle, 10s));
    ASSERT_TRUE(shows(test::kWidgetTitle, kIdleGrey, "idle"));
    widget = *viewable(test::kWidgetTitle);
  }

  // Captures the window until at least `pixels` of it are near the colour;
  // the last capture is kept as an artefact.
  bool shows(const std::string& title, Colour colour, const std::string& name, size_t pixels = 12) {
    return test::wait_until(
        [&] {
          const auto w = viewable(title);
          if (!w) return false;
          auto shot = test::capture_window(display(), w->id, artefact(name));
          return shot && shot->count_near(colour, 40) >= pixels;
        },
        15s);
  }

  void click_at(int x, int y) {
    on_display("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
               " sleep 0.3 click 1");
  }
  void click_widget(int button) { click_at(widget.x + button, widget.y + 53); }

  // As a user closes a window: activated, then Alt+F4 (openbox asks it to
  // close).
  void alt_f4(const std::string& title) {
    const auto w = viewable(title);
    ASSERT_TRUE(w) << title;
    on_display("xdotool windowactivate --sync " + std::to_string(w->id) + " key alt+F4");
    ASSERT_TRUE(test::wait_until([&] { return !viewable(title); }, 10s)) << title;
  }

  std::vector<pid_t> page_processes() const {
    return test::descendants_named(app->pid(), "WebKitWebProces");
  }

  uint16_t port = free_port();
  std::unique_ptr<test::RunningProgram> app;
  test::XWindowInfo widget;
};

TEST_F(WindowsTest, SettingsAndHistoryOpenAgainAfterAltF4AndTheLastCloseEndsTheProgram) {
  start();
  const std::vector<pid_t> processes = page_processes();
  ASSERT_EQ(processes.size(), 1u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const auto& [button, title] : {std::pair{kSettingsButton, test::kSettingsTitle},
                                        std::pair{kHistoryButton, test::kHistoryTitle}}) {
      click_widget(button);
      ASSERT_TRUE(wait_viewable(title, 15s)) << title << "\n" << joined(app->own_lines());
      // Its page is drawn (a closed window would show nothing at all).
      EXPECT_TRUE(
          shows(title, kPageBackground, std::string(title) + "-" + std::to_string(round), 10000));
      alt_f4(title);
      EXPECT_FALSE(app->wait_for_exit(0ms)) << "ended after closing " << title;
    }
  }
  // Neither click started a dictation, and nothing piled up.
  EXPECT_TRUE(load_history().empty());
  EXPECT_EQ(page_processes(), processes);
  EXPECT_EQ(test::windows_titled(display(), test::kSettingsTitle).size(), 0u);
  EXPECT_EQ(test::windows_titled(display(), test::kHistoryTitle).size(), 0u);

  // Opened once more, then every window closed: the program ends with 0.
  click_widget(kHistoryButton);
  ASSERT_TRUE(wait_viewable(test::kHistoryTitle, 15s));
  EXPECT_EQ(test::windows_titled(display(), test::kHistoryTitle).size(), 1u);
  alt_f4(test::kHistoryTitle);
  ASSERT_TRUE(test::ask_to_close(display(), widget.id));
  EXPECT_EQ(app->wait_for_exit(15s), 0);
}

// The smallest rectangle holding every pixel near the colour: {left, top,
// right, bottom}, or none.
std::optional<std::array<int, 4>> box_of(const test::ScreenImage& shot, Colour colour) {
  std::optional<std::array<int, 4>> box;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const auto p = shot.pixel(x, y);
      bool near = true;
      for (int c = 0; c < 3; ++c) near = near && std::abs(p[c] - colour[c]) <= 8;
      if (!near) continue;
      if (!box) box = std::array<int, 4>{x, y, x, y};
      (*box)[0] = std::min((*box)[0], x);
      (*box)[1] = std::min((*box)[1], y);
      (*box)[2] = std::max((*box)[2], x);
      (*box)[3] = std::max((*box)[3], y);
    }
  }
  return box;
}

TEST_F(WindowsTest, HistorysPasteLandsInTheWindowTheUserWasTypingIn) {
  ASSERT_TRUE(save_history({test::done_entry("1700000000000", "Pasted from the history.")}).ok());
  auto target = test::TextWindow::start(display(), root() / "target");
  ASSERT_TRUE(target) << target.error();
  start();

  click_widget(kHistoryButton);
  ASSERT_TRUE(wait_viewable(test::kHistoryTitle, 15s));
  // The card's Copy button is the one purple thing on the page; Paste sits
  // just right of it.
  std::optional<std::array<int, 4>> copy;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto w = viewable(test::kHistoryTitle);
        if (!w) return false;
        auto shot = test::capture_window(display(), w->id, artefact("history-before-paste"));
        copy = shot ? box_of(*shot, kCopyPurple) : std::nullopt;
        return copy && (*copy)[2] - (*copy)[0] > 30;
      },
      15s));
  const auto history = *viewable(test::kHistoryTitle);
  click_at(history.x + (*copy)[2] + 25, history.y + ((*copy)[1] + (*copy)[3]) / 2);

  EXPECT_TRUE((*target)->wait_for_text("Pasted from the history.", 20s))
      << (*target)->text() << "\n"
      << joined(app->own_lines());
  // History made way for it and stays out of the way.
  EXPECT_FALSE(viewable(test::kHistoryTitle));
  // A Control+V went to the text window, and to nothing else.
  const auto keys = (*target)->key_log();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "press v"), keys.end()) << joined(keys);

  // History opens again from the widget as it was.
  click_widget(kHistoryButton);
  EXPECT_TRUE(wait_viewable(test::kHistoryTitle, 15s));
  EXPECT_TRUE(shows(test::kHistoryTitle, kCopyPurple, "history-after-paste", 200));
}

TEST_F(WindowsTest, AKilledPageProcessComesBackWithTheCurrentStateAndLaterDictations) {
  engine_in_place();
  start();
  ASSERT_TRUE(endpoint_answers(port));
  auto processes = page_processes();
  ASSERT_EQ(processes.size(), 1u);

  // Killed while idle; the dictation that starts meanwhile shows once the
  // page is back, whether its event came before the new page listened or
  // after.
  ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
  ASSERT_TRUE(app->wait_for_line("`widget`: its page process ended (crashed)", 10s))
      << joined(app->own_lines());
  transcript_will_be("After the crash.");
  const std::string started = request("POST", port, "/toggle");
  ASSERT_NE(started.find("\"phase\":\"recording\""), std::string::npos) << started;
  EXPECT_TRUE(shows(test::kWidgetTitle, kRecordingRed, "recording-after-crash"));
  const auto recording = wait_for_newest(EntryStatus::Recording, 10s);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(wait_for_audio(*recording, 10s));
  const std::string stopped = request("POST", port, "/toggle");
  EXPECT_NE(stopped.find("After the crash."), std::string::npos) << stopped;
  EXPECT_TRUE(shows(test::kWidgetTitle, kDoneGreen, "done-after-crash"));
  // One page process again, for all three pages.
  EXPECT_EQ(page_processes().size(), 1u);
  EXPECT_TRUE(shows(test::kWidgetTitle, kIdleGrey, "idle-after-crash"));
}

}  // namespace
}  // namespace tv
