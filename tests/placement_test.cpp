// The widget's corner position, and the placement's requests on a stand-in
// application. The test build runs under UBSan with recovery off, so any
// signed overflow in the arithmetic ends the test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "lib/placement.h"
#include "support/standin_app.h"

namespace tv {
namespace {

using shell::Monitor;
using shell::PhysicalSize;

constexpr WidgetCorner TL = WidgetCorner::TopLeft;
constexpr WidgetCorner TR = WidgetCorner::TopRight;
constexpr WidgetCorner BL = WidgetCorner::BottomLeft;
constexpr WidgetCorner BR = WidgetCorner::BottomRight;

// Sizes are already physical, so only the margin is scaled. On hd the bottom right corner gives x
// = 1920 - 340 - 24 = 1556 and y = 1080 - 84 - 24 = 972; at scale 2 the margin becomes 48, so x =
// 3840 - 680 - 48 = 3112.
TEST(WidgetPosition, CornersMarginsScalesAndExtremes) {
  const Monitor hd{0, 0, 1920, 1080, 1.0};
  const Monitor hd_at_2{0, 0, 3840, 2160, 2.0};
  const Monitor second{1920, 0, 2560, 1440, 1.0};
  const Monitor at_125{0, 0, 2400, 1350, 1.25};
  // Origin and size sit at the ends of their types, so the sums need more than 32 bits. With the
  // largest margin at the top left, x is INT32_MIN + INT32_MAX = -1, a normal coordinate, while y
  // overflows 32 bits and is pinned to 32767. Clamping belongs after the sum, not before it.
  const Monitor far_off{INT32_MIN, INT32_MAX, UINT32_MAX, UINT32_MAX, 1.0};
  const PhysicalSize pill{340, 84};
  const int32_t max = INT32_MAX, min = INT32_MIN;
  const struct {
    Monitor monitor;
    PhysicalSize outer;
    int32_t margin;
    WidgetCorner corner;
    // Expected position in desktop coordinates, with the monitor's own origin included: on the
    // second monitor a left margin of 24 gives 1920 + 24 = 1944.
    int32_t x, y;
  } cases[] = {
      {hd, pill, 24, BR, 1556, 972},
      {hd, pill, 24, TL, 24, 24},
      {hd, pill, 24, TR, 1556, 24},
      {hd, pill, 24, BL, 24, 972},
      {hd_at_2, {680, 168}, 24, BR, 3112, 1944},
      {second, pill, 24, TL, 1944, 24},
      {second, pill, 24, BR, 1920 + 2560 - 340 - 24, 1440 - 84 - 24},
      {at_125, pill, 25, TL, 31, 31},
      {at_125, pill, -25, TL, -31, -31},
      {at_125, pill, -25, BR, 2400 - 340 + 31, 1350 - 84 + 31},
      // Beyond X11's 16-bit coordinates: pinned to the nearest end.
      {hd, pill, max, TL, 32767, 32767},
      {hd, pill, max, BR, -32768, -32768},
      {hd, pill, min, TL, -32768, -32768},
      {hd, pill, min, BR, 32767, 32767},
      {hd_at_2, pill, max, BR, -32768, -32768},
      {hd_at_2, pill, min, TR, 32767, -32768},
      {hd, {UINT32_MAX, UINT32_MAX}, 0, BR, -32768, -32768},
      {far_off, {0, 0}, min, BR, 32767, 32767},
      {far_off, {0, 0}, max, TL, -1, 32767},
      {far_off, {UINT32_MAX, 0}, max, BL, -1, 32767},
  };
  for (const auto& c : cases) {
    const auto [x, y] = widget_position(c.monitor, c.outer, c.margin, c.corner);
    EXPECT_EQ(x, c.x) << widget_corner_name(c.corner) << " margin " << c.margin << " at "
                      << c.monitor.x << "," << c.monitor.y << " scale " << c.monitor.scale;
    EXPECT_EQ(y, c.y) << widget_corner_name(c.corner) << " margin " << c.margin << " at "
                      << c.monitor.x << "," << c.monitor.y << " scale " << c.monitor.scale;
  }
}

// 25 x 1.25 = 31.25 becomes 31 and -31.25 becomes -31, where rounding down would give -32.
// Products outside int32_t stop at its ends: INT32_MIN x -1 is one more than INT32_MAX and is held
// there. A NaN product counts as 0, which covers 0 x infinity too.
TEST(WidgetPosition, TheMarginIsTruncatedTowardZeroAndSaturated) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int32_t margin;
    double scale;
    int32_t m;
  } cases[] = {
      {25, 1.25, 31},           {-25, 1.25, -31},         {24, 2.0, 48},
      {7, 0.5, 3},              {-7, 0.5, -3},            {INT32_MAX, 1.0, INT32_MAX},
      {INT32_MIN, 1.0, INT32_MIN}, {INT32_MAX, 2.0, INT32_MAX}, {INT32_MIN, 2.0, INT32_MIN},
      {INT32_MAX, -1.0, -INT32_MAX}, {INT32_MIN, -1.0, INT32_MAX}, {1, inf, INT32_MAX},
      {-1, inf, INT32_MIN},     {0, inf, 0},              {24, nan, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(physical_margin(c.margin, c.scale), c.m) << c.margin << " x " << c.scale;
  }
}

class PlacementTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    rt = std::make_unique<Runtime>(1, 1);
    gui = std::make_unique<test::GuiThread>();
    app = std::make_unique<test::StandinApp>(*rt);
  }
  // The application was built on the runtime, so it goes before it: teardown runs in the reverse
  // order of SetUp.
  void TearDown() override {
    app.reset();
    gui.reset();
    rt.reset();
    IsolatedTest::TearDown();
  }
  // From a thread that is not the GUI thread, as the settings command does.
  void place_from_worker(int32_t margin, WidgetCorner corner) {
    // The join keeps the captured references alive for the whole call and lets the tests read the
    // recorded move as soon as this returns.
    std::thread([&] { place_widget_window(*app, margin, corner); }).join();
  }

  std::unique_ptr<Runtime> rt;
  std::unique_ptr<test::GuiThread> gui;
  std::unique_ptr<test::StandinApp> app;
};

TEST_F(PlacementTest, RunsOnTheGuiThreadFromAnyThread) {
  place_from_worker(24, BR);
  // The same numbers as the hd row with the 340 x 84 pill in the table above. Taking a move also
  // clears it, which the nullopt checks in the next test depend on.
  EXPECT_EQ(app->take_widget_move(), std::pair(1556, 972));
  // On the GUI thread itself it runs inline (waiting for itself would hang).
  gui->run([&] { place_widget_window(*app, 24, TL); });
  EXPECT_EQ(app->take_widget_move(), std::pair(24, 24));
}

TEST_F(PlacementTest, FallsBackToThePrimaryMonitorAndOtherwiseStaysPut) {
  const Monitor second{1920, 0, 2560, 1440, 1.0};
  app->with([&](test::StandinApp& a) {
    a.windows.at("widget").monitor.reset();
    a.primary = second;
    return 0;
  });
  place_from_worker(24, TL);
  EXPECT_EQ(app->take_widget_move(), std::pair(1944, 24));

  // A monitor query that fails is treated like one that finds no monitor. The margin is 0 here, so
  // the expected move differs from the previous step's.
  app->with([&](test::StandinApp& a) {
    a.windows.at("widget").monitor_fails = true;
    return 0;
  });
  place_from_worker(0, TL);
  EXPECT_EQ(app->take_widget_move(), std::pair(1920, 0));

  // With neither a current nor a primary monitor there is nothing to compute from, so no move is
  // requested.
  app->with([&](test::StandinApp& a) {
    a.primary.reset();
    return 0;
  });
  place_from_worker(24, BR);
  EXPECT_EQ(app->take_widget_move(), std::nullopt);
  app->with([&](test::StandinApp& a) {
    a.primary_fails = true;
    return 0;
  });
  place_from_worker(24, BR);
  EXPECT_EQ(app->take_widget_move(), std::nullopt);

  app->with([&](test::StandinApp& a) {
    a.windows.at("widget").monitor = second;
    a.windows.at("widget").outer_fails = true;
    return 0;
  });
  place_from_worker(24, BR);
  EXPECT_EQ(app->take_widget_move(), std::nullopt);

  ASSERT_TRUE(app->close("widget").ok());
  // Drops the requests recorded up to now, so the check below sees only what the placement asks
  // for once the widget is gone.
  app->take_requests();
  place_from_worker(24, BR);
  EXPECT_TRUE(app->take_requests().empty());
}

}  // namespace
}  // namespace tv
