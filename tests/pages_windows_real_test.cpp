// Settings and History as windows a user relies on, in the program as its
// start-up assembles it (WebKitGTK under Xvfb with openbox, the real
// commands, core, clipboard and XTEST, clicks through X): closed through the
// window manager and opened again, their pages answer and work; History's
// Paste goes to the window that had the focus before History, or says that
// none could take it.
#include <gtest/gtest.h>

#include "history/history.h"
#include "support/entries.h"
#include "support/program_fixture.h"
#include "support/services.h"
#include "support/shell_harness.h"
#include "support/x11_windows.h"

namespace tv::test {
namespace {

class PagesWindowsTest : public ProgramTest {
 protected:
  std::string copy_of(const std::string& id) {
    return ".entry:has(button[data-id=\"" + id + "\"]) button[data-act=\"copy\"]";
  }
  std::string paste_of(const std::string& id) {
    return ".entry:has(button[data-id=\"" + id + "\"]) button[data-act=\"paste\"]";
  }
  std::string clipboard() { return run_with_input("xclip -selection clipboard -o", "").out; }
  bool active(std::string_view label) {
    GtkWindow* w = harness->gtk().gtk_window(label);
    return w && gtk_window_is_active(w);
  }
  bool visible(std::string_view label) {
    GtkWindow* w = harness->gtk().gtk_window(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w));
  }
  // Opens the window from the widget and waits until it has the focus.
  void open_focused(const std::string& label) {
    open_from_widget(label);
    ASSERT_TRUE(harness->pump_until([&] { return active(label); }, 10s)) << label;
  }
  // Alt+F4 on the focused window: openbox asks it to close.
  void close_focused(const std::string& label) {
    key("alt+F4");
    ASSERT_TRUE(harness->pump_until([&] { return !harness->app().has_window(label); }, 10s))
        << label;
  }
};

TEST_F(PagesWindowsTest, ClosedWindowsOpenAgainFromTheWidgetAndTheirPagesWork) {
  ASSERT_TRUE(save_history({done_entry("1700000000000", "copied after reopening")}).ok());
  start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    open_focused("settings");
    close_focused("settings");
    open_focused("history");
    close_focused("history");
  }
  EXPECT_FALSE(harness->gtk().ended());

  // Settings: its page loaded afresh, subscribed again, and Save works.
  open_focused("settings");
  ASSERT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("settings", "tv-setup") == 1; }, 10s));
  ASSERT_TRUE(wait_text("settings", "#save", "Save"));
  js("settings", "document.getElementById('widgetCorner').value = 'top-left';");
  click("settings", "#save");
  ASSERT_TRUE(harness->wait_js("settings", "return document.getElementById('note').textContent;",
                               "\"saved ✓\"", 15s));
  EXPECT_EQ(load_settings().widgetCorner, WidgetCorner::TopLeft);

  // History: Copy works.
  open_focused("history");
  ASSERT_TRUE(wait_text("history", ".entry .text", "copied after reopening"));
  click("history", copy_of("1700000000000"));
  EXPECT_TRUE(wait_text("history", "#toast.show", "Copied to clipboard"));
  EXPECT_TRUE(harness->pump_until([&] { return clipboard() == "copied after reopening"; }, 5s));

  // One window of each, as at start-up.
  for (const char* title : {"Tellanvoss Settings", "Tellanvoss History"}) {
    EXPECT_EQ(windows_titled(harness->display(), title).size(), 1u) << title;
  }
}

TEST_F(PagesWindowsTest, PasteGoesToTheWindowThatHadTheFocusBeforeHistory) {
  ASSERT_TRUE(save_history({done_entry("1700000000000", "into the text window")}).ok());
  start();
  auto target = TextWindow::start(harness->display(), root() / "target");
  ASSERT_TRUE(target) << target.error();
  open_focused("history");
  ASSERT_TRUE(wait_text("history", ".entry .text", "into the text window"));
  js("history", R"(
    window.__keys = [];
    document.addEventListener('keydown', (e) => window.__keys.push(e.key), true);)");

  click("history", paste_of("1700000000000"));
  EXPECT_TRUE(harness->pump_until([&] { return (*target)->text() == "into the text window"; }, 30s))
      << (*target)->text();
  // History made way and stays hidden; the keys never reached its page.
  EXPECT_FALSE(visible("history"));
  EXPECT_EQ(js("history", "return window.__keys;"), json::array());
}

TEST_F(PagesWindowsTest, PasteWithNoOtherWindowToTakeTheFocusCopiesAndSaysSo) {
  ASSERT_TRUE(save_history({done_entry("1700000000000", "nowhere to go")}).ok());
  start();
  open_focused("history");
  ASSERT_TRUE(wait_text("history", ".entry .text", "nowhere to go"));
  click("history", paste_of("1700000000000"));
  EXPECT_TRUE(wait_text("history", "#toast.show", std::string(kNoWindowToPasteInto), 15s));
  EXPECT_TRUE(visible("history"));
  EXPECT_TRUE(harness->pump_until([&] { return active("history"); }, 10s));
  EXPECT_TRUE(harness->pump_until([&] { return clipboard() == "nowhere to go"; }, 5s));
}

}  // namespace
}  // namespace tv::test
