// The real widget page in the real widget window: snapshots of each state
// (kept as test artefacts) with the dot's colour sampled, its transparent
// surroundings, and its clicks reaching the program's commands.
#include <gtest/gtest.h>

#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using shell::App;
using shell::CommandCall;

// Every test starts with the real page loaded, subscribed, placed and visible. States go in as
// tv-state events, and a test waits for the pill's class before it reads text or pixels, because
// the page draws on its own time. Clicks come back the other way: the page's call reaches the
// command hook, which notes it in `calls` and answers it.
class ShellWidgetTest : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    auto options = ShellHarness::real_options();
    options.commands = [this](App&, CommandCall& call) {
      // The settings and history pages call commands of their own (the
      // history page polls); only the widget's calls are under test.
      if (call.window == "widget") calls.push_back(call.name + " from " + call.window);
      // Every window's call is answered, noted or not, so no page is left waiting on one.
      call.reply.resolve(json(nullptr));
      return true;
    };
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    ASSERT_TRUE(harness->wait_loaded("widget"));
    // Both of the page's subscriptions stand before anything is emitted.
    ASSERT_TRUE(harness->pump_until(
        [&] {
          return harness->gtk().subscriptions("widget", "tv-state") == 1 &&
                 harness->gtk().subscriptions("widget", "tv-setup") == 1;
        },
        10s));
    // The 340 by 84 window then ends at 1240, 784, inside the 1280 by 800 screen.
    ASSERT_TRUE(harness->app().set_position("widget", 900, 700));
    ASSERT_TRUE(harness->app().show("widget"));
    // A hidden page gets no animation frames, and dot_centre() waits for two of them.
    ASSERT_TRUE(harness->wait_js("widget", "return document.visibilityState;", "\"visible\""));
  }

  // Emits the payload and waits for the pill to carry `cls`.
  void show_state(const json& payload, const std::string& cls) {
    harness->app().emit_to("widget", "tv-state", payload);
    ASSERT_TRUE(harness->wait_js(
        "widget", "return document.getElementById('pill').className;", json("pill " + cls).dump()))
        << payload;
  }

  // The dot's centre in page pixels, with its animation held at its start.
  std::pair<int, int> dot_centre() {
    // Held at time 0, a pulsing dot has the same colour in every run. The second frame callback
    // runs after the first frame was drawn, so a snapshot taken next shows the held state.
    auto r = harness->eval_json("widget", R"(
      for (const a of document.getAnimations()) { a.pause(); a.currentTime = 0; }
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const box = document.querySelector('#pill .dot').getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];)");
    EXPECT_TRUE(r) << r.error();
    return r ? std::make_pair((*r)[0].get<int>(), (*r)[1].get<int>()) : std::make_pair(0, 0);
  }

  // The selector goes between single quotes in the script, so it must not hold one itself. A
  // failed script gives an empty string, which no caller expects as its text.
  std::string text_of(const char* selector) {
    auto r = harness->eval_json(
        "widget", std::string("return document.querySelector('") + selector + "').textContent;");
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  std::unique_ptr<ShellHarness> harness;
  std::vector<std::string> calls;
};

// 0xff4d5e becomes ff, 4d, 5e: each cast keeps the low byte of the shifted value. Alpha is 255, so
// a match also needs an opaque dot.
std::array<uint8_t, 4> rgb(uint32_t hex) {
  return {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8),
          static_cast<uint8_t>(hex), 255};
}

// Allows rendering to be off by 4 in each channel, alpha included: 0x5e (94) matches 98 but not
// 99.
bool near(const std::array<uint8_t, 4>& a, const std::array<uint8_t, 4>& b) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > 4) return false;
  }
  return true;
}

std::string describe(const std::array<uint8_t, 4>& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x alpha %d", p[0], p[1], p[2], p[3]);
  return buf;
}

TEST_F(ShellWidgetTest, EachStateDrawnWithItsDotColourOnATransparentWindow) {
  struct Case {
    const char* name;
    json payload;
    const char* cls;
    uint32_t dot;
    const char* sub;
  };
  // All cases run in one page, so each must also replace what the one before it drew. Idle comes
  // last because the checks after the loop start from it.
  const Case cases[] = {
      {"recording", {{"phase", "recording"}}, "recording", 0xff4d5e,
       "recording — hotkey or click to stop"},
      {"busy", {{"phase", "busy"}}, "busy", 0xc9a0ff, "the text will be pasted where your cursor is"},
      {"done",
       {{"delivered", "pasted"}, {"phase", "done"}, {"seconds", 3}, {"text", "hello <b>world</b>"}},
       "done", 0x43d17e, "pasted ✓ — ☰ for history"},
      {"error",
       {{"hasAudio", true}, {"message", "transcriber: no speech engine"}, {"phase", "error"}},
       "error", 0xffb02e, "recording saved — open ☰ history to retry"},
      {"error-nothing-recorded",
       {{"hasAudio", false},
        {"message", "microphone: arecord: main:831: audio open error: No such file or directory"},
        {"phase", "error"}},
       "error", 0xffb02e, "nothing was recorded"},
      {"idle", {{"phase", "idle"}}, "idle", 0x6c6580, "hotkey or click to dictate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show_state(c.payload, c.cls);
    EXPECT_EQ(text_of("#pill .sub"), c.sub);
    // Must come before the snapshot, as it also stops the animation.
    const auto [x, y] = dot_centre();
    auto shot = harness->snapshot("widget", std::string("widget-") + c.name);
    ASSERT_TRUE(shot) << shot.error();
    // At this size a snapshot pixel is a page pixel, so the dot's page coordinates index it
    // directly.
    EXPECT_EQ(shot->width, 340);
    EXPECT_EQ(shot->height, 84);
    const auto dot = shot->pixel(x, y);
    EXPECT_TRUE(near(dot, rgb(c.dot))) << describe(dot) << " at " << x << "," << y;
    // Only the pill is drawn: the window's top-left corner stays clear.
    EXPECT_EQ(shot->pixel(2, 2)[3], 0) << describe(shot->pixel(2, 2));
  }
  EXPECT_EQ(text_of("#pill .label"), "Tellanvoss hotkey or click to dictate");

  // A setup running while idle shows the lilac dot too.
  harness->app().emit_all("tv-setup", json{{"running", true}, {"step", "installing <uv>"}});
  ASSERT_TRUE(harness->wait_js("widget", "return document.getElementById('pill').className;",
                               "\"pill busy\""));
  // The angle brackets must survive as text: parsed as markup, <uv> would be an element and vanish
  // from textContent.
  EXPECT_EQ(text_of("#pill .sub"), "installing <uv> — one time only");
  const auto [x, y] = dot_centre();
  auto shot = harness->snapshot("widget", "widget-setup");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(near(shot->pixel(x, y), rgb(0xc9a0ff))) << describe(shot->pixel(x, y));
}

TEST_F(ShellWidgetTest, ClicksReachOnlyTheirCommand) {
  // Measured once, before any click; the gears are told apart by their order in the page, history
  // first.
  auto where = harness->eval_json("widget", R"(
    const centre = (el) => { const b = el.getBoundingClientRect();
                             return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; };
    const gears = document.querySelectorAll('#pill .gear');
    return { dot: centre(document.querySelector('#pill .dot')),
             history: centre(gears[0]), settings: centre(gears[1]) };)");
  ASSERT_TRUE(where) << where.error();
  // Drops whatever the page called while loading, so the counts below start from zero.
  calls.clear();
  auto click = [&](const char* part) {
    const auto& p = (*where)[part];
    ASSERT_TRUE(harness->click("widget", p[0].get<int>(), p[1].get<int>()));
  };
  // Waiting for each call before the next click fixes the order and ties each call to its click.
  click("dot");
  ASSERT_TRUE(harness->pump_until([&] { return calls.size() == 1; }, 10s));
  click("history");
  ASSERT_TRUE(harness->pump_until([&] { return calls.size() == 2; }, 10s));
  click("settings");
  ASSERT_TRUE(harness->pump_until([&] { return calls.size() == 3; }, 10s));
  // Leaves time for a surplus call: a gear's click that also counted as one on the pill would add
  // a fourth entry.
  harness->pump_for(300ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"ui_toggle from widget", "open_history from widget",
                                              "open_settings from widget"}));
}

}  // namespace
}  // namespace tv::test
