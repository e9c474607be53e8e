// A whole dictation in the real program under Xvfb and openbox: the hotkey
// (and the control endpoint) start and stop it, the file microphone's audio
// ends up in the WAV, the stand-in engine's transcript is pasted into a
// focused GTK text window, the previous clipboard text comes back, and the
// widget page shows each state. Then the windows are closed one by one.
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppTest;
using test::joined;
using test::kHotkeyLine;

// The widget page's state dot.
constexpr std::array<uint8_t, 3> kIdleGrey{0x6c, 0x65, 0x80};
constexpr std::array<uint8_t, 3> kRecordingRed{0xff, 0x4d, 0x5e};
constexpr std::array<uint8_t, 3> kDoneGreen{0x43, 0xd1, 0x7e};

class DictationTest : public AppTest {
 protected:
  // Captures the widget until its dot shows the colour (it pulses while
  // recording); the last capture is kept as an artefact.
  bool widget_shows(std::array<uint8_t, 3> colour, const std::string& name) {
    return test::wait_until(
        [&] {
          const auto widget = viewable(test::kWidgetTitle);
          if (!widget) return false;
          auto shot = test::capture_window(display(), widget->id, artefact(name));
          return shot && shot->count_near(colour, 40) >= 12;
        },
        10s);
  }
  std::string clipboard() { return on_display("xclip -o -selection clipboard"); }
};

TEST_F(DictationTest, HotkeyAndEndpointDictationsLandInTheFocusedWindow) {
  engine_in_place();
  const uint16_t port = free_port();
  write_settings({{"port", port}});
  auto target = test::TextWindow::start(display(), root() / "target");
  ASSERT_TRUE(target) << target.error();
  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_line(kHotkeyLine, 30s)) << joined((*app)->own_lines());
  ASSERT_TRUE(wait_viewable(test::kWidgetTitle, 10s));
  // The page has drawn its idle pill; its subscriptions follow right after.
  ASSERT_TRUE(widget_shows(kIdleGrey, "idle"));
  std::this_thread::sleep_for(2s);
  // xclip stays behind to serve the selection: keep it off our pipe.
  on_display("sh -c 'printf %s \"before dictation\" | xclip -selection clipboard -i' >/dev/null");
  ASSERT_EQ(clipboard(), "before dictation");

  // By the hotkey.
  transcript_will_be("Spoken through the hotkey.");
  on_display("xdotool key ctrl+space");
  const auto recording = wait_for_newest(EntryStatus::Recording, 10s);
  ASSERT_TRUE(recording);
  EXPECT_TRUE(widget_shows(kRecordingRed, "recording"));
  ASSERT_TRUE(wait_for_audio(*recording, 10s));
  on_display("xdotool key ctrl+space");
  EXPECT_TRUE((*target)->wait_for_text("Spoken through the hotkey.", 30s)) << (*target)->text();
  EXPECT_TRUE(widget_shows(kDoneGreen, "done"));
  EXPECT_TRUE(test::wait_until([&] { return clipboard() == "before dictation"; }, 5s))
      << clipboard();
  auto done = wait_for_newest(EntryStatus::Done, 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, recording->id);
  EXPECT_EQ(done->text, "Spoken through the hotkey.");
  EXPECT_EQ(done->delivered, "pasted");
  ASSERT_EQ(done->audio, recording->id + ".wav");
  // The microphone's audio, after the 44-byte header.
  const std::string wav = test::slurp(data() / "audio" / *done->audio);
  ASSERT_GE(wav.size(), 44 + microphone_audio().size());
  EXPECT_EQ(wav.substr(44, microphone_audio().size()), microphone_audio());
  EXPECT_FALSE(fs::exists(data() / "audio" / (recording->id + ".raw")));

  // By the control endpoint.
  transcript_will_be(" And through the endpoint.");
  const std::string started = request("POST", port, "/toggle");
  EXPECT_NE(started.find("\"ok\":true"), std::string::npos) << started;
  const auto second = wait_for_newest(EntryStatus::Recording, 10s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_for_audio(*second, 10s));
  const std::string stopped = request("POST", port, "/toggle");
  EXPECT_NE(stopped.find("\"text\":\"And through the endpoint.\""), std::string::npos) << stopped;
  EXPECT_TRUE((*target)->wait_for_text("Spoken through the hotkey.And through the endpoint.", 30s))
      << (*target)->text();
  EXPECT_TRUE(test::wait_until([&] { return clipboard() == "before dictation"; }, 5s));
  done = wait_for_newest(EntryStatus::Done, 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, second->id);
  EXPECT_TRUE(fs::exists(data() / "audio" / (second->id + ".wav")));
}

TEST_F(DictationTest, ClosingEveryWindowEndsTheProgramWithStatusZero) {
  write_settings({{"port", free_port()}});
  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(wait_viewable(test::kWidgetTitle, 30s));
  ASSERT_TRUE(widget_shows(kIdleGrey, "idle"));
  const auto widget = *viewable(test::kWidgetTitle);
  // The pill's two buttons sit at its right end: history, then settings.
  const auto click = [&](int x) {
    on_display("xdotool mousemove " + std::to_string(widget.x + x) + " " +
               std::to_string(widget.y + 53) + " sleep 0.3 click 1");
  };
  click(308);
  ASSERT_TRUE(wait_viewable(test::kSettingsTitle, 15s));
  click(281);
  ASSERT_TRUE(wait_viewable(test::kHistoryTitle, 15s));
  // Neither click started a dictation.
  EXPECT_TRUE(load_history().empty());

  for (const char* title : {test::kSettingsTitle, test::kHistoryTitle}) {
    ASSERT_TRUE(test::ask_to_close(display(), viewable(title)->id)) << title;
    EXPECT_TRUE(test::wait_until([&] { return !viewable(title); }, 10s)) << title;
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE((*app)->wait_for_exit(0ms)) << "ended after closing " << title;
  }
  ASSERT_TRUE(test::ask_to_close(display(), widget.id));
  EXPECT_EQ((*app)->wait_for_exit(15s), 0);
}

}  // namespace
}  // namespace tv
