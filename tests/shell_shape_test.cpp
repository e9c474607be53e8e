// The widget window on a screen without a compositing manager (Xvfb with
// openbox): captures of the real screen over a plain window of a known
// colour show only the pill, whatever pill came before, and clicks beside
// the pill reach the window beneath. The same holds with a compositing
// manager (xcompmgr) started and stopped while the program runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "shell/window_shape.h"
#include "support/services.h"
#include "support/shell_harness.h"
#include "support/test_env.h"
#include "support/x11_windows.h"

namespace tv::test {
namespace {

using shell::App;
using shell::CommandCall;

constexpr std::array<uint8_t, 3> kBeneath{0x20, 0xc0, 0xa0};
constexpr int kWidth = 340;
constexpr int kHeight = 84;

// The pill's box in window pixels, outward-rounded.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y, int grow = 0) const {
    return x >= left - grow && x < right + grow && y >= top - grow && y < bottom + grow;
  }
};

bool near(std::array<uint8_t, 3> a, std::array<uint8_t, 3> b, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  }
  return true;
}

std::string describe(std::array<uint8_t, 3> p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
  return buf;
}

class ShellShapeTest : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    auto options = ShellHarness::real_options();
    options.commands = [this](App&, CommandCall& call) {
      if (call.window == "widget") calls.push_back(call.name);
      call.reply.resolve(json(nullptr));
      return true;
    };
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    ASSERT_TRUE(harness->wait_loaded("widget"));
    ASSERT_TRUE(harness->pump_until(
        [&] { return harness->gtk().subscriptions("widget", "tv-state") == 1; }, 10s));
    run_on_display(harness->display(), "xdotool mousemove 5 5");
    ASSERT_TRUE(harness->app().set_position("widget", 900, 700));
    ASSERT_TRUE(harness->app().show("widget"));
    ASSERT_TRUE(harness->wait_js("widget", "return document.visibilityState;", "\"visible\""));
    ASSERT_TRUE(harness->pump_until(
        [&] {
          auto info = window_info(harness->display(), harness->xid("widget"));
          if (!info || !info->viewable) return false;
          area = {info->x, info->y, kWidth, kHeight};
          return true;
        },
        10s));
    auto below = PlainWindow::open(harness->display(),
                                   {area.x - 20, area.y - 20, kWidth + 40, kHeight + 40}, kBeneath);
    ASSERT_TRUE(below) << below.error();
    beneath = std::move(*below);
  }

  void show_state(const json& payload, const std::string& cls) {
    harness->app().emit_to("widget", "tv-state", payload);
    ASSERT_TRUE(harness->wait_js("widget", "return document.getElementById('pill').className;",
                                 json("pill " + cls).dump()))
        << payload;
  }

  Box pill_box() {
    auto r = harness->eval_json("widget", R"(
      const b = document.getElementById('pill').getBoundingClientRect();
      return [Math.floor(b.left), Math.floor(b.top), Math.ceil(b.right), Math.ceil(b.bottom)];)");
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    return {(*r)[0].get<int>(), (*r)[1].get<int>(), (*r)[2].get<int>(), (*r)[3].get<int>()};
  }

  Result<ScreenImage> screen(const fs::path& png = {}) {
    return capture_area(harness->display(), area, png);
  }

  // What is wrong with the screen for a widget that shows only `pill`: the
  // window beneath shows everywhere outside the pill's box and in the
  // corners the capsule leaves free, and the pill itself is drawn. Empty
  // when nothing is.
  static std::string only_pill(const ScreenImage& shot, const Box& pill) {
    size_t stray = 0;
    std::string first;
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        if (pill.contains(x, y, 1) || near(shot.pixel(x, y), kBeneath, 2)) continue;
        if (stray++ == 0) {
          first = describe(shot.pixel(x, y)) + " at " + std::to_string(x) + "," + std::to_string(y);
        }
      }
    }
    if (stray > 0) return std::to_string(stray) + " pixels outside the pill, first " + first;
    const std::pair<int, int> corners[] = {{pill.left + 1, pill.top + 1},
                                           {pill.right - 2, pill.top + 1},
                                           {pill.left + 1, pill.bottom - 2},
                                           {pill.right - 2, pill.bottom - 2}};
    for (const auto& [x, y] : corners) {
      if (!near(shot.pixel(x, y), kBeneath, 2)) {
        return "capsule corner " + std::to_string(x) + "," + std::to_string(y) + " is " +
               describe(shot.pixel(x, y));
      }
    }
    const int cx = (pill.left + pill.right) / 2;
    if (near(shot.pixel(cx, pill.top + 3), kBeneath, 30)) return "the pill is not shown";
    return "";
  }

  // Waits until the screen shows only `pill`; the last finding otherwise.
  std::string wait_only_pill(const Box& pill, ScreenImage* last = nullptr) {
    std::string finding = "no capture";
    harness->pump_until(
        [&] {
          auto shot = screen();
          if (!shot) return false;
          finding = only_pill(*shot, pill);
          if (last) *last = *shot;
          return finding.empty();
        },
        10s);
    return finding;
  }

  // Starts a compositing manager on the display and waits until the screen
  // counts as composited.
  void start_compositor(BackgroundProcess& compositor) {
    SpawnOptions options;
    options.extra_env = {"DISPLAY=" + harness->display()};
    auto started = spawn_process({"/usr/bin/xcompmgr"}, options);
    ASSERT_TRUE(started) << started.error() << " (install the Debian package xcompmgr)";
    compositor = BackgroundProcess(std::move(*started));
    ASSERT_TRUE(harness->pump_until(
        [&] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 10s));
  }

  // Whether the window is shaped, both shapes alike, within `pill`.
  bool cut_to(const Box& pill) {
    auto shapes = window_shapes(harness->display(), harness->xid("widget"));
    if (!shapes || !shapes->bounding_shaped || shapes->input.empty() ||
        shapes->bounding.size() != shapes->input.size()) {
      return false;
    }
    return std::all_of(shapes->input.begin(), shapes->input.end(), [&](const auto& r) {
      return pill.contains(r.x, r.y) && pill.contains(r.x + r.width - 1, r.y + r.height - 1);
    });
  }

  // Idle, a long done pill, idle again: each time only the pill shows, and
  // nothing of the done pill lingers inside the idle one either (it looks
  // exactly as before). The last capture is kept as `capture`.
  void wider_pill_returns_to_idle(const std::string& capture) {
    const Box idle = pill_box();
    ScreenImage before;
    ASSERT_EQ(wait_only_pill(idle, &before), "");

    show_state(long_done(), "done");
    const Box done = pill_box();
    EXPECT_GT(done.right - done.left, idle.right - idle.left + 50);
    EXPECT_EQ(wait_only_pill(done), "");

    show_state({{"phase", "idle"}}, "idle");
    ScreenImage after;
    EXPECT_EQ(wait_only_pill(pill_box(), &after), "");
    const fs::path png = ShellHarness::artefact_dir() / capture;
    auto kept = screen(png);
    ASSERT_TRUE(kept) << kept.error();
    std::printf("capture: %s\n", png.c_str());
    size_t changed = 0;
    for (int y = idle.top; y < idle.bottom; ++y) {
      for (int x = idle.left; x < idle.right; ++x) {
        changed += near(after.pixel(x, y), before.pixel(x, y), 3) ? 0 : 1;
      }
    }
    EXPECT_EQ(changed, 0u);
  }

  static json long_done() {
    return {{"delivered", "pasted"},
            {"phase", "done"},
            {"seconds", 9},
            {"text",
             "A long transcript that is far wider than the widget can show, so that "
             "the pill takes the window's whole width and ends in an ellipsis."}};
  }

  std::unique_ptr<ShellHarness> harness;
  std::unique_ptr<PlainWindow> beneath;
  ScreenArea area;
  std::vector<std::string> calls;
};

TEST_F(ShellShapeTest, OnlyThePillShowsAfterAWiderPillReturnedToIdle) {
  wider_pill_returns_to_idle("widget-no-compositor-idle-after-done.png");
  EXPECT_TRUE(cut_to(pill_box()));
}

TEST_F(ShellShapeTest, ClicksBesideThePillReachTheWindowBeneath) {
  const Box pill = pill_box();
  ASSERT_EQ(wait_only_pill(pill), "");
  auto click_at = [&](int x, int y) {
    run_on_display(harness->display(), "xdotool mousemove " + std::to_string(area.x + x) + " " +
                                           std::to_string(area.y + y) + " click 1");
  };
  click_at(8, 8);
  EXPECT_TRUE(harness->pump_until([&] { return beneath->clicks() == 1; }, 10s));
  click_at(pill.left + 1, pill.top + 1);  // a corner the capsule leaves free
  EXPECT_TRUE(harness->pump_until([&] { return beneath->clicks() == 2; }, 10s));
  click_at(pill.left + 20, (pill.top + pill.bottom) / 2);
  EXPECT_TRUE(harness->pump_until([&] { return calls.size() == 1; }, 10s));
  harness->pump_for(300ms);
  EXPECT_EQ(calls, std::vector<std::string>{"ui_toggle"});
  EXPECT_EQ(beneath->clicks(), 2);
}

// A compositing manager started and stopped while the program runs: the
// window stays cut to each pill, and without it again no pill leaves
// anything behind. (What xcompmgr itself shows after a shape has shrunk is
// not checked: it does not always repaint the part the window gave up.)
TEST_F(ShellShapeTest, WithACompositingManagerTooTheWindowIsCutToThePill) {
  const Box idle = pill_box();
  ASSERT_EQ(wait_only_pill(idle), "");
  BackgroundProcess compositor;
  ASSERT_NO_FATAL_FAILURE(start_compositor(compositor));
  show_state(long_done(), "done");
  const Box done = pill_box();
  EXPECT_GT(done.right - done.left, idle.right - idle.left + 50);
  EXPECT_TRUE(harness->pump_until([&] { return cut_to(done) && !cut_to(idle); }, 10s));
  show_state({{"phase", "idle"}}, "idle");
  EXPECT_TRUE(harness->pump_until([&] { return cut_to(idle); }, 10s));

  compositor.stop();
  ASSERT_TRUE(harness->pump_until(
      [&] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 10s));
  wider_pill_returns_to_idle("widget-after-xcompmgr-idle-after-done.png");
}

// The region is taken in logical pixels: at twice the scale, a pixel that is
// half inside counts whole, and alpha below the limit is left out.
TEST(WindowShapeRegion, OpaquePixelsInLogicalPixels) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 4), &cairo_surface_destroy);
  auto* cr = cairo_create(image.get());
  cairo_set_source_rgba(cr, 0, 0, 0, 0.3);  // a shadow
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 0.92);
  cairo_rectangle(cr, 1, 1, 4, 2);
  cairo_fill(cr);
  cairo_destroy(cr);
  struct Case {
    double scale;
    cairo_rectangle_int_t extents;
  };
  for (const Case c : {Case{1, {1, 1, 4, 2}}, Case{2, {0, 0, 3, 2}}}) {
    SCOPED_TRACE(c.scale);
    cairo_surface_set_device_scale(image.get(), c.scale, c.scale);
    auto region = shell::opaque_region(image.get());
    cairo_rectangle_int_t got;
    cairo_region_get_extents(region.get(), &got);
    EXPECT_EQ(cairo_region_num_rectangles(region.get()), 1);
    EXPECT_EQ(got.x, c.extents.x);
    EXPECT_EQ(got.y, c.extents.y);
    EXPECT_EQ(got.width, c.extents.width);
    EXPECT_EQ(got.height, c.extents.height);
  }
}

}  // namespace
}  // namespace tv::test
