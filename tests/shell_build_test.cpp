// Building the application: a display that cannot be opened, the modules'
// set-up, and the start-up hook once the windows exist.
#include <gtest/gtest.h>

#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using shell::App;

// The tests start from the harness's real options, change the environment or add to the options,
// and build from the result. The first calls build_app directly; the other two go through
// ShellHarness::start, which hands on a build error. Module set-up and the ready hook meet in the
// app's registry: set-up must have put a Hotkeys there before the hook counts on it.
class ShellBuildTest : public IsolatedTest {};

TEST_F(ShellBuildTest, NoDisplayFailsWithATextSayingSo) {
  set_env("DISPLAY", ":31999");
  set_env("GDK_BACKEND", "x11");
  auto app = shell::build_app(ShellHarness::real_options());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "cannot open the display :31999");
}

struct Hotkeys {
  int registered = 0;
};

TEST_F(ShellBuildTest, ModulesSetUpAtBuildAndTheHookRunsOnceWithEveryWindow) {
  auto options = ShellHarness::real_options();
  int setups = 0;
  options.modules.push_back({"hotkeys", [&](App& app) -> Status {
                               ++setups;
                               app.registry().manage(std::make_shared<Hotkeys>());
                               return {};
                             }});
  // The lambdas hold `setups` and `ready` by reference, so both are declared before `h` and
  // outlive the app.
  std::vector<std::string> ready;
  options.on_ready = [&](App& app) {
    // The labels are tried in this fixed order, so `ready` tells which windows existed, not the
    // order of their creation. A second run of the hook would append the labels again.
    for (const char* label : {"widget", "settings", "history"}) {
      if (app.has_window(label)) ready.push_back(label);
    }
    app.registry().state<Hotkeys>()->registered++;
  };
  auto h = ShellHarness::start(std::move(options));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(setups, 1);
  ASSERT_NE((*h)->app().registry().state<Hotkeys>(), nullptr);
  // The registry keeps its first value of a type.
  EXPECT_FALSE((*h)->app().registry().manage(std::make_shared<Hotkeys>()));
  ASSERT_TRUE((*h)->wait_all_loaded());
  (*h)->pump_for(200ms);
  EXPECT_EQ(ready, (std::vector<std::string>{"widget", "settings", "history"}));
  EXPECT_EQ((*h)->app().registry().state<Hotkeys>()->registered, 1);
}

TEST_F(ShellBuildTest, AFailingModuleFailsTheBuild) {
  auto options = ShellHarness::real_options();
  options.modules.push_back({"global-shortcut", [](App&) -> Status {
                               return fail("no X11 connection");
                             }});
  auto h = ShellHarness::start(std::move(options));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "build_app: module `global-shortcut`: no X11 connection");
}

}  // namespace
}  // namespace tv::test
