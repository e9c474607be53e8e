// Window requests at a scale factor of 2: GTK works in logical pixels, the
// requests in physical ones. GDK reads GDK_SCALE when it opens the display,
// once per process, so this binary holds this one test.
#include <gtest/gtest.h>

#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

class ShellScaleTest : public IsolatedTest {};

TEST_F(ShellScaleTest, RequestsConvertBetweenPhysicalAndLogicalPixels) {
  set_env("GDK_SCALE", "2");
  auto h = ShellHarness::start();
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;
  ASSERT_TRUE(harness.wait_loaded("widget"));
  auto& app = harness.app();
  auto monitor = app.current_monitor("widget");
  ASSERT_TRUE(monitor && monitor->has_value());
  EXPECT_EQ(**monitor, (shell::Monitor{0, 0, 1280, 800, 2.0}));
  auto size = app.outer_size("widget");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (shell::PhysicalSize{680, 168}));

  ASSERT_TRUE(app.set_position("widget", 580, 612));
  ASSERT_TRUE(app.show("widget"));
  std::string info;
  ASSERT_TRUE(harness.pump_until(
      [&] {
        info = run_on_display(harness.display(), "xwininfo -id " + std::to_string(harness.xid("widget")));
        return info.find("IsViewable") != std::string::npos;
      },
      10s));
  harness.pump_for(300ms);
  info = run_on_display(harness.display(), "xwininfo -id " + std::to_string(harness.xid("widget")));
  EXPECT_NE(info.find("Absolute upper-left X:  580"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  612"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 680"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 168"), std::string::npos) << info;
  EXPECT_EQ(*app.outer_size("widget"), (shell::PhysicalSize{680, 168}));
  // The page sees its logical size at twice the pixel density.
  EXPECT_EQ(harness.eval("widget", "return [innerWidth, innerHeight, devicePixelRatio];").value(),
            "[340,84,2]");
}

}  // namespace
}  // namespace tv::test
