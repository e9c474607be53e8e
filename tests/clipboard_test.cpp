// The clipboard library against real parts: Xvfb with xclip, headless sway
// with wl-copy and wl-paste.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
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

// A second X client with a window of its own that can take CLIPBOARD.
struct OtherClient {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  xcb_atom_t clipboard = 0;

  OtherClient() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    win = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr)) {
      clipboard = atom->atom;
      std::free(atom);
    }
  }
  ~OtherClient() { xcb_disconnect(c); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool ok() const { return !xcb_connection_has_error(c) && clipboard != 0; }
  // Waits for a round trip, so that what was sent has reached the server.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void take_clipboard() {
    xcb_set_selection_owner(c, win, clipboard, XCB_CURRENT_TIME);
    sync();
  }
};

// An owner that takes CLIPBOARD and never answers must not hold up the
// reader for longer than the read limit, nor the reads after it.
TEST_F(X11ClipboardTest, SilentOwnerReadsAsNoTextWithinTheLimit) {
  OtherClient silent;
  ASSERT_TRUE(silent.ok());
  silent.take_clipboard();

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
}

// Another client takes the clipboard just as we set it again: the notice
// that we lost the earlier ownership reaches us while the new one is being
// taken, and must not make us refuse the text we now own.
TEST_F(X11ClipboardTest, LateNoticeOfAnEarlierLossKeepsTheNewOwnership) {
  auto clip = open_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text("first").ok());

  {
    OtherClient other;
    ASSERT_TRUE(other.ok());
    // While the server serves only `other`, our write waits for the server;
    // `other` takes the clipboard meanwhile, and our write completes after.
    xcb_grab_server(other.c);
    other.sync();
    std::future<Status> written =
        std::async(std::launch::async, [&] { return (*clip)->write_text("second"); });
    std::this_thread::sleep_for(300ms);
    other.take_clipboard();
    std::this_thread::sleep_for(100ms);
    xcb_ungrab_server(other.c);
    xcb_flush(other.c);
    ASSERT_TRUE(written.get().ok());

    EXPECT_EQ(xclip_out().out, "second");
    auto back = (*clip)->read_text();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, "second");
  }

  // A real loss still counts: the next owner's text is read, not ours.
  xclip_in("third");
  ASSERT_TRUE(test::wait_until([] { return xclip_out().out == "third"; }, 5s));
  auto third = (*clip)->read_text();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, "third");
}

// A requestor of the test's own: one window, properties read by hand, so
// that two INCR transfers to the same window can be driven one after the
// other.
class IncrRequestor {
 public:
  IncrRequestor() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
  }
  ~IncrRequestor() { xcb_disconnect(c_); }
  IncrRequestor(const IncrRequestor&) = delete;
  IncrRequestor& operator=(const IncrRequestor&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  void convert(xcb_atom_t property) {
    xcb_convert_selection(c_, window_, clipboard_, utf8_, property, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  bool wait_notified(xcb_atom_t property) {
    return wait([&] { return notified_.count(property) > 0; });
  }

  // Starts the transfer into `property` (its INCR marker is deleted), then
  // reads piece after piece up to the empty one. Nothing when a piece does
  // not come within 2 s.
  std::optional<std::string> take(xcb_atom_t property) {
    new_values_[property] = 0;
    auto marker = get_and_delete(property);
    if (!marker || marker->first != incr_) return std::nullopt;
    std::string text;
    for (;;) {
      if (!wait([&] { return new_values_[property] > 0; })) return std::nullopt;
      new_values_[property] = 0;
      auto piece = get_and_delete(property);
      if (!piece) return std::nullopt;
      if (piece->second.empty()) return text;
      text += piece->second;
    }
  }

  // Forget the property changes seen so far.
  void forget_changes() { new_values_.clear(); }

 private:
  std::optional<std::pair<xcb_atom_t, std::string>> get_and_delete(xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr);
    if (reply == nullptr) return std::nullopt;
    std::pair<xcb_atom_t, std::string> out{
        reply->type, std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                 static_cast<size_t>(xcb_get_property_value_length(reply)))};
    std::free(reply);
    xcb_flush(c_);
    return out;
  }

  bool wait(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 2s;
    while (!done()) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (ev == nullptr) {
        if (Clock::now() >= deadline || !ok()) return false;
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_SELECTION_NOTIFY) {
        notified_.insert(reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property);
      } else if (type == XCB_PROPERTY_NOTIFY) {
        auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (pn->state == XCB_PROPERTY_NEW_VALUE) ++new_values_[pn->atom];
      }
      std::free(ev);
    }
    return true;
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, incr_ = 0;
  std::set<xcb_atom_t> notified_;
  std::map<xcb_atom_t, int> new_values_;
};

// Two incremental transfers to one requestor window: the end of the first
// must not stop the second.
TEST_F(X11ClipboardTest, TwoIncrementalTransfersToOneWindowBothFinish) {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) text += "piece " + std::to_string(i) + " ✓\n";
  auto clip = open_x11_clipboard();
  ASSERT_TRUE(clip) << clip.error();
  ASSERT_TRUE((*clip)->write_text(text).ok());

  IncrRequestor requestor;
  ASSERT_TRUE(requestor.ok());
  const xcb_atom_t first = requestor.atom("TV_FIRST");
  const xcb_atom_t second = requestor.atom("TV_SECOND");
  requestor.convert(first);
  requestor.convert(second);
  ASSERT_TRUE(requestor.wait_notified(first));
  ASSERT_TRUE(requestor.wait_notified(second));
  requestor.forget_changes();

  auto got_first = requestor.take(first);  // the second waits meanwhile
  ASSERT_TRUE(got_first.has_value());
  EXPECT_TRUE(*got_first == text) << got_first->size();
  auto got_second = requestor.take(second);
  ASSERT_TRUE(got_second.has_value()) << "the second transfer stalled";
  EXPECT_TRUE(*got_second == text) << got_second->size();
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
