// XTEST key injection: the key order (against a recording keyboard and
// against a real focused GTK window on Xvfb), the release of held keys after
// a failure, and the display errors.
#include "paste/xtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/services.h"
#include "support/test_env.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Stands in for a real keyboard: each call becomes one string in `calls`, so a test can compare
// the whole sequence, and one chosen step can be made to fail.
class RecordingKeyboard final : public PasteKeyboard {
 public:
  explicit RecordingKeyboard(std::string fail_on) : fail_on_(std::move(fail_on)) {}
  Status press(const char* k) override { return record("press " + std::string(k)); }
  Status release(const char* k) override { return record("release " + std::string(k)); }
  Status press_and_release(const char* k) override { return record("tap " + std::string(k)); }
  std::vector<std::string> calls;

 private:
  // The step is logged before the failure check, so a failing step still appears in `calls`. With
  // fail_on "tap v", the third call without Shift is stored and then returns "cannot tap v". An
  // empty fail_on matches nothing, since every recorded string starts with a verb.
  Status record(std::string call) {
    calls.push_back(call);
    if (call == fail_on_) return fail("cannot " + call);
    return {};
  }
  std::string fail_on_;
};

TEST(TypePasteCombination, OrderAndReleaseOfHeldKeysOnFailure) {
  struct Case {
    bool with_shift;
    std::string fail_on;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {false, "", {"press Control_L", "tap v", "release Control_L"}, ""},
      {true,
       "",
       {"press Control_L", "press Shift_L", "tap v", "release Shift_L", "release Control_L"},
       ""},
      // The v step fails: what was pressed is released, Shift first.
      {false, "tap v", {"press Control_L", "tap v", "release Control_L"}, "cannot tap v"},
      {true,
       "tap v",
       {"press Control_L", "press Shift_L", "tap v", "release Shift_L", "release Control_L"},
       "cannot tap v"},
      // Control never went down: nothing to release.
      {true, "press Control_L", {"press Control_L"}, "cannot press Control_L"},
      // Shift fails to go down: Control is still released.
      {true,
       "press Shift_L",
       {"press Control_L", "press Shift_L", "release Control_L"},
       "cannot press Shift_L"},
  };
  // Each case gets a fresh keyboard, so no calls carry over. The calls are compared before the
  // result, which shows the releases even where an error is expected.
  for (const auto& c : cases) {
    RecordingKeyboard keys(c.fail_on);
    auto result = type_paste_combination(keys, c.with_shift);
    EXPECT_EQ(keys.calls, c.calls) << c.with_shift << " " << c.fail_on;
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      // ASSERT leaves the whole test, so a missing error here also skips the remaining cases.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

class XtestOnXvfb : public test::IsolatedTest {};

TEST_F(XtestOnXvfb, TypesTheCombinationIntoTheFocusedWindow) {
  auto x = test::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  test::set_env("DISPLAY", (*x)->display());
  auto window = test::TextWindow::start((*x)->display(), root() / "window");
  ASSERT_TRUE(window) << window.error();
  // xclip finds the server through DISPLAY, so this must come after set_env. It stays in the
  // background to serve the clipboard to the window.
  test::run_with_input("xclip -selection clipboard -i >/dev/null 2>&1", "pasted by XTEST");

  ASSERT_TRUE(xtest_paste_task(false).ok());
  EXPECT_TRUE((*window)->wait_for_text("pasted by XTEST", 5s)) << (*window)->text();
  // The text can arrive on the press of v, before the releases are logged, hence a second wait.
  // Waiting for at least 4 entries lets the exact comparison below report any extra ones.
  ASSERT_TRUE(test::wait_until([&] { return (*window)->key_log().size() >= 4; }, 5s));
  EXPECT_EQ((*window)->key_log(), (std::vector<std::string>{"press Control_L", "press v",
                                                            "release v", "release Control_L"}));

  ASSERT_TRUE(xtest_paste_task(true).ok());
  // The same window keeps its first paste, so the text is now expected twice.
  EXPECT_TRUE((*window)->wait_for_text("pasted by XTESTpasted by XTEST", 5s)) << (*window)->text();
  ASSERT_TRUE(test::wait_until([&] { return (*window)->key_log().size() >= 10; }, 5s));
  const auto log = (*window)->key_log();
  // The log is cumulative: skipping the first paste's 4 entries leaves the 6 of this one, 10 in
  // total. The key reads as V because Shift is held.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.end()),
            (std::vector<std::string>{"press Control_L", "press Shift_L", "press V", "release V",
                                      "release Shift_L", "release Control_L"}));
}

TEST_F(XtestOnXvfb, DisplayErrorsCarryTheXtestPrefix) {
  // Needs DISPLAY to be unset when the test begins, so it must run before the set_env calls below.
  auto none = xtest_paste_task(false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "xtest: DISPLAY is not set");

  test::set_env("DISPLAY", ":4243");
  auto unreachable = xtest_paste_task(false);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), "xtest: cannot open X display \":4243\"");

  // This server accepts connections but runs with XTEST turned off, so the failure comes from the
  // extension check and not from opening the display.
  auto x = test::Xvfb::start({"-extension", "XTEST"});
  ASSERT_TRUE(x) << x.error();
  test::set_env("DISPLAY", (*x)->display());
  auto no_xtest = xtest_paste_task(true);
  ASSERT_FALSE(no_xtest.ok());
  EXPECT_EQ(no_xtest.error(),
            "xtest: X display \"" + (*x)->display() + "\" has no XTEST extension");
}

}  // namespace
}  // namespace tv
