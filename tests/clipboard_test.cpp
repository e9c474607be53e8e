// The clipboard library against real parts: Xvfb with xclip, headless sway
// with wl-copy and wl-paste.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/process.h"
#include "platform/wayland_clipboard.h"
#include "platform/x11_clipboard.h"
#include "support/services.h"
#include "support/test_env.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Large enough to need INCR on both sides.
std::string large_text() {
  std::string s;
  for (int i = 0; s.size() < 3 * 1024 * 1024; ++i) s += "line " + std::to_string(i) + " é€\n";
  return s;
}

class X11ClipboardTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    test::set_env("DISPLAY", xvfb_->display());
  }
  void TearDown() override {
    xvfb_.reset();  // its clients (xclip) end with it
    IsolatedTest::TearDown();
  }

  static test::Captured xclip_out(const std::string& target = "UTF8_STRING") {
    return test::run_with_input("xclip -selection clipboard -o -t " + target, "");
  }
  static void xclip_in(const std::string& text, const std::string& target = "UTF8_STRING") {
    // xclip stays behind to serve the selection; it ends with the display.
    test::run_with_input("xclip -selection clipboard -i -t " + target + " >/dev/null 2>&1", text);
  }

  std::unique_ptr<test::Xvfb> xvfb_;
};

TEST_F(X11ClipboardTest, WrittenTextIsServedInEveryTextTarget) {
  auto clip = open_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text("grüße, 5 € ✓").ok());
  EXPECT_EQ(xclip_out().out, "grüße, 5 € ✓");
  EXPECT_EQ(xclip_out("TEXT").out, "grüße, 5 € ✓");
  EXPECT_EQ(xclip_out("STRING").out,
            "gr\xFC\xDF"
            "e, 5 ? ?");  // Latin-1
  const std::string targets = xclip_out("TARGETS").out;
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
  }
  // Our own text reads back without a round trip through another client.
  auto back = (*clip)->read_text();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "grüße, 5 € ✓");
}

TEST_F(X11ClipboardTest, LargeTextsTravelIncrementallyBothWays) {
  const std::string big = large_text();
  auto clip = open_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text(big).ok());
  const auto out = xclip_out();
  EXPECT_EQ(out.out.size(), big.size());
  EXPECT_TRUE(out.out == big);

  xclip_in(big);
  ASSERT_TRUE(test::wait_until([] { return xclip_out().out.size() > 0; }, 5s));
  auto read = (*clip)->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big);
}

TEST_F(X11ClipboardTest, ReadsOtherOwnersTextAndRefusesNonText) {
  auto clip = open_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  auto empty = (*clip)->read_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the clipboard is empty");

  xclip_in("from xclip ✓");
  ASSERT_TRUE(test::wait_until([] { return xclip_out().out == "from xclip ✓"; }, 5s));
  auto read = (*clip)->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "from xclip ✓");

  xclip_in("\x89PNG\r\n\x1a\n", "image/png");
  ASSERT_TRUE(test::wait_until(
      [] { return xclip_out("TARGETS").out.find("image/png") != std::string::npos; }, 5s));
  auto image = (*clip)->read_text();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "the clipboard holds no text");
}

// An owner that takes CLIPBOARD and never answers must not hold up the
// reader for longer than the read limit, nor the reads after it.
TEST_F(X11ClipboardTest, SilentOwnerReadsAsNoTextWithinTheLimit) {
  xcb_connection_t* silent = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(silent), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
  const xcb_window_t win = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_set_selection_owner(silent, win, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(silent, xcb_get_input_focus(silent), nullptr));

  auto clip = open_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    auto read = (*clip)->read_text();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the clipboard owner did not answer within 1000 ms");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1600ms);
  }
  // Writing still works and takes the clipboard from the silent owner.
  ASSERT_TRUE((*clip)->write_text("after the silent owner").ok());
  EXPECT_EQ(xclip_out().out, "after the silent owner");
  xcb_disconnect(silent);
}

TEST(ClipboardOpen, NoDisplayAtAllIsAClearError) {
  test::EnvGuard env;
  test::unset_env("DISPLAY");
  test::unset_env("WAYLAND_DISPLAY");
  auto clip = open_clipboard();
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error(), "DISPLAY is not set");

  test::set_env("DISPLAY", ":4242");
  auto unreachable = open_clipboard();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "cannot open X display \":4242\"");
}

class WaylandClipboardTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    auto sway = test::HeadlessSway::start();
    ASSERT_TRUE(sway) << sway.error();
    sway_ = std::move(*sway);
    test::set_env("XDG_RUNTIME_DIR", sway_->runtime_dir().string());
    test::set_env("WAYLAND_DISPLAY", sway_->socket());
  }
  void TearDown() override {
    sway_.reset();  // wl-copy ends with the compositor
    IsolatedTest::TearDown();
  }

  static std::string wl_paste(const std::string& type = "text/plain;charset=utf-8") {
    return test::run_with_input("wl-paste -n -t '" + type + "'", "").out;
  }

  std::unique_ptr<test::HeadlessSway> sway_;
};

TEST_F(WaylandClipboardTest, OpenChoosesDataControlAndWlPasteReadsWhatWeSet) {
  // No X display at all: only the data-control path can work.
  auto clip = open_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text("über wayland ✓").ok());
  EXPECT_EQ(wl_paste(), "über wayland ✓");
  EXPECT_EQ(wl_paste("text/plain"), "über wayland ✓");
  EXPECT_EQ(wl_paste("UTF8_STRING"), "über wayland ✓");
  auto back = (*clip)->read_text();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "über wayland ✓");

  const std::string big = large_text();
  ASSERT_TRUE((*clip)->write_text(big).ok());
  EXPECT_TRUE(wl_paste() == big);
}

TEST_F(WaylandClipboardTest, ReadsWlCopyTextAndRefusesNonText) {
  auto clip = open_wayland_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  auto empty = (*clip)->read_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the clipboard is empty");

  test::run_with_input("wl-copy >/dev/null 2>&1", "from wl-copy ✓");
  ASSERT_TRUE(test::wait_until([&] { return wl_paste() == "from wl-copy ✓"; }, 5s));
  auto read = (*clip)->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "from wl-copy ✓");

  test::run_with_input("wl-copy -t image/png >/dev/null 2>&1", "\x89PNG\r\n\x1a\n");
  ASSERT_TRUE(test::wait_until(
      [&] { return test::run_with_input("wl-paste -l", "").out.find("image/png") == 0; }, 5s));
  auto image = (*clip)->read_text();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "the clipboard holds no text");
}

TEST_F(WaylandClipboardTest, SilentOwnerReadsAsNoTextWithinTheLimit) {
  auto owner = spawn_process({"wl-copy", "--foreground", "never sent"});
  ASSERT_TRUE(owner) << owner.error();
  const pid_t pid = owner->pid();
  test::BackgroundProcess guard(std::move(*owner));
  ASSERT_TRUE(test::wait_until([&] { return wl_paste() == "never sent"; }, 5s));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto clip = open_wayland_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  const auto start = Clock::now();
  auto read = (*clip)->read_text();
  const auto took = Clock::now() - start;
  ::kill(pid, SIGKILL);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the clipboard owner did not answer within 1000 ms");
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1600ms);
  ASSERT_TRUE((*clip)->write_text("after the silent owner").ok());
  EXPECT_EQ(wl_paste(), "after the silent owner");
}

TEST_F(WaylandClipboardTest, UnreachableCompositorFallsBackToX11) {
  test::set_env("WAYLAND_DISPLAY", "wayland-nowhere");
  auto no_x = open_clipboard();
  ASSERT_FALSE(no_x);
  EXPECT_EQ(no_x.error(),
            "cannot connect to Wayland display \"wayland-nowhere\"; DISPLAY is not set");

  auto x = test::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  test::set_env("DISPLAY", (*x)->display());
  auto clip = open_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text("via X11").ok());
  EXPECT_EQ(test::run_with_input("xclip -selection clipboard -o", "").out, "via X11");
}

}  // namespace
}  // namespace tv
