// The X11 global shortcut against a real X server (Xvfb), with key events
// sent through XTEST by xdotool.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>

#include "lib/hotkey.h"
#include "platform/x11_shortcut.h"
#include "support/core_fixture.h"
#include "support/services.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Sends real key events to a private X server and checks what the shortcut facility reports, then
// checks the shortcut parser on its own without a server. SetUp starts Xvfb and points DISPLAY at
// it, listen() creates a facility whose handler counts presses and releases, and xdotool() types
// the keys. Handlers run on the facility's listener thread, so tests wait for a count to be
// reached instead of reading it at once. DISPLAY has to be set before a facility is created.
class X11HotkeyTest : public test::CoreTest {
 protected:
  // If the server does not start, the assertion ends SetUp and GoogleTest skips the test body but
  // still calls TearDown, where resetting the empty pointers does nothing.
  void SetUp() override {
    CoreTest::SetUp();
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb = std::move(*x);
    test::set_env("DISPLAY", xvfb->display());
  }
  // The facility goes first: ending it joins the listener, so no handler can run while the server
  // and then the core it may use are taken down.
  void TearDown() override {
    shortcuts.reset();
    xvfb.reset();
    CoreTest::TearDown();
  }
  // The assertion leaves this helper, not the calling test, which carries on with the failure
  // recorded. The arguments become part of one command string, so spaces separate them.
  void xdotool(const std::string& args) {
    const auto r = test::run_command("xdotool " + args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // A facility that counts what it reports.
  void listen() {
    shortcuts = std::make_unique<GlobalShortcuts>([this](const std::string& s, KeyState k) {
      last = s;
      (k == KeyState::Pressed ? presses : releases)++;
    });
  }

  std::unique_ptr<test::Xvfb> xvfb;
  // The counters and the string below are declared later and so destroyed earlier than this. The
  // handler uses them, which is why TearDown ends the facility explicitly.
  std::unique_ptr<GlobalShortcuts> shortcuts;
  std::atomic<int> presses{0}, releases{0};
  // Not atomic, but the handler writes it before raising a counter. A test that has seen the count
  // may read it, provided no further key event is on its way.
  std::string last;
};

TEST_F(X11HotkeyTest, APressReachesTheHandlerAndUnregisteringStopsIt) {
  listen();
  ASSERT_TRUE(shortcuts->register_shortcut("Control+Space").ok());
  xdotool("key ctrl+space");
  // The release follows the press, so waiting for it means the press count is already final.
  ASSERT_TRUE(test::wait_until([&] { return releases.load() == 1; }, 3000ms));
  EXPECT_EQ(presses.load(), 1);
  EXPECT_EQ(last, "Control+Space");
  xdotool("key space");  // without the modifier: not ours
  ASSERT_TRUE(shortcuts->unregister_all().ok());
  xdotool("key ctrl+space");
  // A wrong report can't be waited for, so this gives one time to arrive. The count still being 1
  // covers both the bare space and the key sent after unregistering.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(presses.load(), 1);
}

TEST_F(X11HotkeyTest, ALostServerIsNamedAndTheFacilityStillEnds) {
  listen();
  xvfb.reset();  // the X server goes away
  // The loss may not be noticed at once, so registering is repeated until it fails with exactly
  // this error.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = shortcuts->register_shortcut("Control+Space");
        return !r.ok() && r.error() == "the X connection is lost";
      },
      3000ms));
  EXPECT_FALSE(shortcuts->unregister_all().ok());
  shortcuts.reset();  // joins the listener
}

// X reports both locks as modifier bits, and a key grab matches an exact set of modifiers. The
// three presses come with NumLock on, with both on, and with CapsLock alone, so one unhandled
// combination would leave the count at 2.
TEST_F(X11HotkeyTest, NumLockAndCapsLockDoNotMatter) {
  listen();
  ASSERT_TRUE(shortcuts->register_shortcut("ctrl+alt+K").ok());
  xdotool("key Num_Lock");
  xdotool("key ctrl+alt+k");
  xdotool("key Caps_Lock");
  xdotool("key ctrl+alt+k");
  xdotool("key Num_Lock");  // CapsLock alone
  xdotool("key ctrl+alt+k");
  ASSERT_TRUE(test::wait_until([&] { return presses.load() == 3; }, 3000ms));
}

// A held button adds its own bit to the state in a key event: Control is 4 and button 1 is 256,
// giving 260. Comparing the whole state with 4 would miss the press.
TEST_F(X11HotkeyTest, AMouseButtonHeldDownDoesNotHideAPress) {
  listen();
  ASSERT_TRUE(shortcuts->register_shortcut("Control+Space").ok());
  xdotool("mousedown 1");
  xdotool("key ctrl+space");
  xdotool("mouseup 1");
  ASSERT_TRUE(test::wait_until([&] { return releases.load() == 1; }, 3000ms));
  EXPECT_EQ(presses.load(), 1);
}

TEST_F(X11HotkeyTest, AHeldKeyTogglesOnce) {
  listen();
  ASSERT_TRUE(shortcuts->register_shortcut("Control+Space").ok());
  xdotool("keydown ctrl+space");
  std::this_thread::sleep_for(1500ms);  // long enough for the server's auto-repeat
  xdotool("keyup ctrl+space");
  // Waits for at least one release, not exactly one, so that reported repeats fail on the counts
  // below with their number shown.
  ASSERT_TRUE(test::wait_until([&] { return releases.load() >= 1; }, 3000ms));
  EXPECT_EQ(presses.load(), 1);
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(X11HotkeyTest, AGrabHeldByAnotherClientIsRefused) {
  // Needs no handler, as it is there just to hold the grab. It must outlive the checks below,
  // because its grab is what gets the others refused.
  GlobalShortcuts other(nullptr);  // a second X client of its own
  ASSERT_TRUE(other.register_shortcut("Control+Space").ok());
  listen();
  auto refused = shortcuts->register_shortcut("Control+Space");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "\"Control+Space\" is already grabbed by another X client");
  // A refusal leaves the facility usable, and the conflict concerns the exact combination: the
  // same key with Alt added is free.
  EXPECT_TRUE(shortcuts->register_shortcut("Control+Alt+Space").ok());

  testing::internal::CaptureStderr();
  // At startup a refused grab is logged, and the call returns normally.
  bind_hotkey_at_startup(default_settings(), *shortcuts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] hotkey Control+Space: \"Control+Space\" is already grabbed by another X "
            "client\n");
}

TEST_F(X11HotkeyTest, TheHotkeyTogglesDictation) {
  shortcuts = std::make_unique<GlobalShortcuts>(
      [this](const std::string& s, KeyState k) { on_hotkey(core, s, k); });
  testing::internal::CaptureStderr();
  bind_hotkey_at_startup(default_settings(), *shortcuts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] global hotkey bound: Control+Space\n");
  xdotool("key ctrl+space");
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The phase is changed on another thread, so it is read under its lock.
        std::lock_guard<std::mutex> hold(core->phase_lock);
        return core->phase == Phase::Recording;
      },
      3000ms));
  std::this_thread::sleep_for(200ms);
  xdotool("key ctrl+space");
  // Waiting for three state events makes index 2 below valid; the third one has to report the end
  // of the dictation.
  ASSERT_TRUE(test::wait_until([&] { return app->payloads("tv-state").size() >= 3; }, 5000ms));
  EXPECT_EQ(app->payloads("tv-state")[2]["phase"], "done");
}

// The stored form uses angle brackets, as GNOME does. Spaces and the tab are dropped and the rest
// is turned into "Control+Space" before it is grabbed and logged.
TEST_F(X11HotkeyTest, AStoredShortcutWithWhiteSpaceAroundIsBound) {
  listen();
  Settings settings = default_settings();
  settings.shortcut = " <Control>space \t";
  testing::internal::CaptureStderr();
  bind_hotkey_at_startup(settings, *shortcuts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] global hotkey bound: Control+Space\n");
  xdotool("key ctrl+space");
  ASSERT_TRUE(test::wait_until([&] { return presses.load() == 1; }, 3000ms));
}

// Three modifier names in "alt+META+super+K" give two bits, 8 and 64, because names can share a
// bit. A key without modifiers is accepted with a mask of 0, while a missing key, an unknown name
// and empty text are refused.
TEST(ShortcutParsing, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t modifiers;
  } cases[] = {
      {"Control+Space", true, XCB_MOD_MASK_CONTROL},
      {"CTRL+space", true, XCB_MOD_MASK_CONTROL},
      {"Primary+Shift+F12", true, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT},
      {"alt+META+super+K", true, XCB_MOD_MASK_1 | XCB_MOD_MASK_4},
      {"Space", true, 0},
      {"Hyper+Space", false, 0},
      {"Control+", false, 0},
      {"Control+backspace", true, XCB_MOD_MASK_CONTROL},
      {"ctrl+PAGE_UP", true, XCB_MOD_MASK_CONTROL},
      {"Super+kp_enter", true, XCB_MOD_MASK_4},
      {"Control+NoSuchKey", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    // Refused rows hold a 0 that is never compared, since a failed parse has no value to look at.
    if (parsed.ok()) {
      EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    }
  }
  EXPECT_EQ(parse_shortcut("Hyper+Space").error(), "unknown modifier \"Hyper\" in \"Hyper+Space\"");
  // Key names in any letter case give the key's own keysym; a single
  // letter is the unshifted one.
  const std::pair<const char*, uint32_t> keys[] = {
      {"f12", XK_F12},
      {"BACKSPACE", XK_BackSpace},
      {"page_up", XK_Page_Up},
      {"Kp_Enter", XK_KP_Enter},
      {"iso_left_tab", XK_ISO_Left_Tab},
      {"K", XK_k},
      {"k", XK_k},
      {"SPACE", XK_space},
      {"xf86audioplay", XF86XK_AudioPlay},
  };
  for (const auto& [name, keysym] : keys) {
    auto parsed = parse_shortcut(std::string("Control+") + name);
    // Stops the test on a failed parse, because the next line reads the parsed value.
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error();
    EXPECT_EQ(parsed->keysym, keysym) << name;
  }
}

}  // namespace
}  // namespace tv
