// deliver_text end to end: Xvfb with a focused GTK text window, xclip for the
// previous clipboard text, the stand-in portal on a private bus, and a seam in
// front of the key injection for the timings.
#include "paste/delivery.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "common/async_wait.h"
#include "common/runtime.h"
#include "support/services.h"
#include "support/test_env.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string clipboard_now() {
  return test::run_with_input("xclip -selection clipboard -o", "").out;
}

void seed_clipboard(const std::string& text, const std::string& target = "UTF8_STRING") {
  // xclip stays behind to serve it and ends with the display.
  test::run_with_input("xclip -selection clipboard -i -t " + target + " >/dev/null 2>&1", text);
  ASSERT_TRUE(test::wait_until(
      [&] {
        return test::run_with_input("xclip -selection clipboard -o -t TARGETS", "")
                   .out.find(target) != std::string::npos;
      },
      5s));
}

// run_to_completion needs a default-constructible result.
Task<std::optional<Result<Delivered>>> optional_of(Task<Result<Delivered>> task) {
  co_return co_await std::move(task);
}

class DeliveryTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_display({}));
  }
  void TearDown() override {
    state_.reset();
    window_.reset();
    portal_.reset();
    bus_.reset();
    xvfb_.reset();
    IsolatedTest::TearDown();
  }

  void start_display(const std::vector<std::string>& args) {
    auto x = test::Xvfb::start(args);
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    test::set_env("DISPLAY", xvfb_->display());
  }
  void start_window() {
    auto w = test::TextWindow::start(xvfb_->display(), root() / "window");
    ASSERT_TRUE(w) << w.error();
    window_ = std::move(*w);
  }
  // A portal the bus starts on demand, `delay` after it is asked for.
  void start_activatable_portal(const json& knobs, std::chrono::milliseconds delay) {
    auto p = test::PortalStandin::activatable(root() / "services", root() / "portal", knobs, delay);
    ASSERT_TRUE(p) << p.error();
    portal_ = std::move(*p);
    auto bus = test::PrivateBus::start(root(), root() / "services");
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    test::set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  void start_portal(const json& knobs) {
    auto bus = test::PrivateBus::start(root());
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    test::set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto p = test::PortalStandin::start(bus_->address(), root() / "portal", knobs);
    ASSERT_TRUE(p) << p.error();
    portal_ = std::move(*p);
  }

  struct Outcome {
    Result<Delivered> result;
    std::string stderr_text;
    Clock::duration took;
  };
  Outcome deliver(const std::string& text, bool paste = true, bool restore = true,
                  bool with_shift = false) {
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    auto result = *run_to_completion(
        rt_, optional_of(deliver_text(rt_, *state_, text, paste, restore, with_shift)));
    const auto took = Clock::now() - start;
    return Outcome{std::move(result), testing::internal::GetCapturedStderr(), took};
  }

  Runtime rt_{2};
  std::unique_ptr<TextDelivery> state_ = std::make_unique<TextDelivery>();
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::PortalStandin> portal_;
  std::unique_ptr<test::TextWindow> window_;
};

TEST_F(DeliveryTest, CopyOnlyIsImmediateAndQuiet) {
  bool injected = false;
  state_->inject_override = [&](bool) -> Task<Status> {
    injected = true;
    co_return Status{};
  };
  auto out = deliver("just copied", /*paste=*/false);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Copied);
  EXPECT_EQ(delivered_name(*out.result), "copied");
  // No paste pause and no wait for a restore (1 s): nothing but the clipboard.
  EXPECT_LT(out.took, kRestoreDelay);
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_FALSE(injected);
  EXPECT_EQ(clipboard_now(), "just copied");
}

// No portal on this machine: the first paste reports the portal failure once
// and goes to XTEST; the text lands in the window and the previous text
// comes back; the next paste goes straight to XTEST.
TEST_F(DeliveryTest, PastesIntoTheFocusedWindowThroughXtestAndRestores) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("what was there"));

  auto out = deliver("dictated ✓");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_EQ(delivered_name(*out.result), "pasted");
  EXPECT_EQ(window_->text(), "dictated ✓");
  EXPECT_EQ(out.stderr_text,
            "[tellanvoss] opening portal session\u2026\n"
            "[tellanvoss] portal injection failed (portal: no session bus "
            "(DBUS_SESSION_BUS_ADDRESS is not set)); trying XTEST\n");
  EXPECT_TRUE(state_->xtest_only.load());
  EXPECT_GE(out.took, kPastePause + kRestoreDelay);
  EXPECT_EQ(clipboard_now(), "what was there");

  auto again = deliver(" and more", true, true, /*with_shift=*/true);
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(*again.result, Delivered::Pasted);
  EXPECT_EQ(again.stderr_text, "");
  EXPECT_TRUE(window_->wait_for_text("dictated ✓ and more", 3s)) << window_->text();
  EXPECT_EQ(clipboard_now(), "what was there");
}

TEST_F(DeliveryTest, NothingToRestoreWhenThePreviousClipboardWasNoTextOrEmpty) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  state_->xtest_only = true;  // straight to XTEST
  // Empty clipboard: no restore and no 1 s wait.
  auto empty = deliver("first");
  ASSERT_TRUE(empty.result) << empty.result.error();
  EXPECT_EQ(*empty.result, Delivered::Pasted);
  EXPECT_LT(empty.took, kRestoreDelay);
  EXPECT_EQ(clipboard_now(), "first");
  EXPECT_TRUE(window_->wait_for_text("first", 3s));

  // An image: not text, so nothing is put back either.
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("\x89PNG\r\n\x1a\n", "image/png"));
  auto image = deliver(" second");
  ASSERT_TRUE(image.result) << image.result.error();
  EXPECT_EQ(*image.result, Delivered::Pasted);
  EXPECT_LT(image.took, kRestoreDelay);
  EXPECT_EQ(clipboard_now(), " second");
  EXPECT_TRUE(window_->wait_for_text("first second", 3s)) << window_->text();
}

TEST_F(DeliveryTest, RestoreOffKeepsTheDeliveredText) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("older"));
  state_->xtest_only = true;
  auto out = deliver("kept", true, /*restore=*/false);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_LT(out.took, kRestoreDelay);
  EXPECT_EQ(clipboard_now(), "kept");
}

// With a working portal the keys go through it (the stand-in records them),
// and the session is reused by the next delivery.
TEST_F(DeliveryTest, PortalPathSendsTheKeysAndRestores) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"Start", {{"restore_token", "tok"}}}}));
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("before"));
  auto out = deliver("via portal", true, true, /*with_shift=*/true);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_EQ(out.stderr_text,
            "[tellanvoss] opening portal session\u2026\n[tellanvoss] portal session ready\n");
  EXPECT_EQ(portal_->keys(), (std::vector<std::pair<int, unsigned>>{
                                 {29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}));
  EXPECT_FALSE(state_->xtest_only.load());
  EXPECT_EQ(clipboard_now(), "before");

  auto again = deliver("second");
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(again.stderr_text, "");
  EXPECT_EQ(portal_->keys().size(), 10u);
}

// A portal that is only slow to start (the bus starts it on the first paste
// and it takes 7 s to appear) is waited for within the delivery's limit: the
// paste goes through it, and the process stays on the portal path.
TEST_F(DeliveryTest, APortalSlowToStartIsWaitedForAndKept) {
  ASSERT_NO_FATAL_FAILURE(start_activatable_portal(json::object(), 7s));
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("before"));
  auto out = deliver("after a slow start");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_EQ(out.stderr_text,
            "[tellanvoss] opening portal session\u2026\n[tellanvoss] portal session ready\n");
  EXPECT_GE(out.took, 7s);
  EXPECT_LT(out.took, kPasteLimit);
  EXPECT_FALSE(state_->xtest_only.load());
  const std::vector<std::pair<int, unsigned>> keys{{29, 1}, {47, 1}, {47, 0}, {29, 0}};
  EXPECT_EQ(portal_->keys(), keys);
  EXPECT_EQ(clipboard_now(), "before");

  auto again = deliver("at once");
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(again.stderr_text, "");
  EXPECT_LT(again.took, 3s);
  EXPECT_EQ(portal_->keys().size(), 8u);
  size_t openings = 0;
  for (const auto& call : portal_->calls()) openings += call["method"] == "CreateSession";
  EXPECT_EQ(openings, 1u);
}

// A key the portal refuses: the portal line, then XTEST pastes; every later
// paste goes to XTEST without touching the portal.
TEST_F(DeliveryTest, AfterThePortalFailsEveryPasteGoesToXtest) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(start_portal({{"keys", {{"fail_at", 2}}}}));
  auto out = deliver("one");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_NE(out.stderr_text.find("[tellanvoss] portal injection failed (portal key: "),
            std::string::npos)
      << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("); trying XTEST\n"), std::string::npos);
  EXPECT_TRUE(window_->wait_for_text("one", 3s)) << window_->text();
  const auto calls_after_first = portal_->calls().size();

  auto again = deliver(" two");
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(again.stderr_text, "");
  EXPECT_TRUE(window_->wait_for_text("one two", 3s)) << window_->text();
  EXPECT_EQ(portal_->calls().size(), calls_after_first);
}

TEST_F(DeliveryTest, PortalAndXtestBothFailingGiveTwoLinesAndCopied) {
  xvfb_.reset();
  ASSERT_NO_FATAL_FAILURE(start_display({"-extension", "XTEST"}));
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("previous"));
  auto out = deliver("not pasted");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Copied);
  EXPECT_EQ(out.stderr_text,
            "[tellanvoss] opening portal session\u2026\n"
            "[tellanvoss] portal injection failed (portal: no session bus "
            "(DBUS_SESSION_BUS_ADDRESS is not set)); trying XTEST\n"
            "[tellanvoss] paste injection unavailable: xtest: X display \"" +
                xvfb_->display() + "\" has no XTEST extension\n");
  EXPECT_EQ(clipboard_now(), "not pasted");  // kept, never restored
}

TEST_F(DeliveryTest, NoClipboardIsAnErrorAndNothingIsInjected) {
  test::unset_env("DISPLAY");
  bool injected = false;
  state_->inject_override = [&](bool) -> Task<Status> {
    injected = true;
    co_return Status{};
  };
  auto out = deliver("lost?");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), "clipboard: DISPLAY is not set");
  EXPECT_FALSE(injected);
  EXPECT_EQ(out.stderr_text, "");
}

// The seam: when the injection starts, how long it may take, and when the
// previous text comes back.
TEST_F(DeliveryTest, InjectionStartsAfterThePauseAndRestoreFollowsOneSecondLater) {
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("earlier"));
  Clock::time_point call_start, inject_start, inject_end;
  std::string clipboard_at_injection;
  bool shift_seen = false;
  state_->inject_override = [&](bool with_shift) -> Task<Status> {
    inject_start = Clock::now();
    shift_seen = with_shift;
    clipboard_at_injection = clipboard_now();
    inject_end = Clock::now();
    co_return Status{};
  };
  call_start = Clock::now();
  auto out = deliver("timed", true, true, true);
  const auto returned = Clock::now();
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_TRUE(shift_seen);
  EXPECT_EQ(clipboard_at_injection, "timed");
  EXPECT_GE(inject_start - call_start, kPastePause);
  EXPECT_LT(inject_start - call_start, kPastePause + 400ms);  // the clipboard steps included
  EXPECT_GE(returned - inject_end, kRestoreDelay);
  EXPECT_LT(returned - inject_end, kRestoreDelay + 500ms);
  EXPECT_EQ(clipboard_now(), "earlier");
  EXPECT_EQ(out.stderr_text, "");
}

TEST_F(DeliveryTest, FailedInjectionGivesCopiedWithoutRestore) {
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("earlier"));
  state_->inject_override = [](bool) -> Task<Status> { co_return fail("no keys today"); };
  auto out = deliver("stays");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Copied);
  EXPECT_EQ(out.stderr_text, "[tellanvoss] paste injection unavailable: no keys today\n");
  EXPECT_LT(out.took, kRestoreDelay);
  EXPECT_EQ(clipboard_now(), "stays");
}

TEST_F(DeliveryTest, HangingInjectionIsAbandonedAfterTwentyFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("earlier"));
  bool cancelled = false;
  state_->inject_override = [&](bool) -> Task<Status> {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
    auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    cancelled = ec == boost::asio::error::operation_aborted;
    co_return Status{};
  };
  auto out = deliver("stays");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Copied);
  EXPECT_EQ(out.stderr_text,
            "[tellanvoss] paste injection unavailable: paste injection timed out after 25s\n");
  EXPECT_TRUE(cancelled);
  EXPECT_GE(out.took, kPastePause + kPasteLimit);
  EXPECT_LT(out.took, kPastePause + kPasteLimit + 1s);
  EXPECT_FALSE(state_->xtest_only.load());
  EXPECT_EQ(clipboard_now(), "stays");
}

// A caller that gives the delivery up ends it quietly: the injection is
// cancelled, nothing is written to standard error and nothing is restored.
TEST_F(DeliveryTest, CallerCancellationEndsTheDeliveryQuietly) {
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("earlier"));
  bool cancelled = false;
  state_->inject_override = [&](bool) -> Task<Status> {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
    auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    cancelled = ec == boost::asio::error::operation_aborted;
    co_return Status{};
  };
  testing::internal::CaptureStderr();
  auto outcome = run_to_completion(
      rt_,
      with_timeout(optional_of(deliver_text(rt_, *state_, "given up", true, true, false)), 500ms));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clipboard_now(), "given up");
}

// The XTEST typing cannot be stopped; a caller that gives up meanwhile ends
// the delivery quietly, the typing runs to its end, and its result is
// dropped: no line, nothing restored.
TEST_F(DeliveryTest, CallerGivingUpDuringXtestIsQuiet) {
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("earlier"));
  state_->xtest_only = true;
  std::atomic<bool> typed{false};
  state_->xtest = [&typed](bool) {
    std::this_thread::sleep_for(1s);
    typed = true;
    return Status{};
  };
  testing::internal::CaptureStderr();
  auto outcome = run_to_completion(
      rt_,
      with_timeout(optional_of(deliver_text(rt_, *state_, "given up", true, true, false)), 500ms));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_FALSE(typed.load());
  ASSERT_TRUE(test::wait_until([&] { return typed.load(); }, 3s));
  std::this_thread::sleep_for(kRestoreDelay + 200ms);  // a restore would have come by now
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(clipboard_now(), "given up");
  EXPECT_TRUE(state_->xtest_only.load());
}

// The delivery's time limit cutting the portal path off at any point is not
// a portal failure: no portal line, XTEST is not tried, and the process does
// not switch to XTEST. An opening cut off leaves no session, so the next
// paste opens again; keys cut off leave the session held.
TEST_F(DeliveryTest, PortalPathCutOffByTheDeliveryLimitIsNoPortalFailure) {
  struct Case {
    const char* name;
    json knobs;
    size_t openings_after_second;
  } cases[] = {
      {"CreateSession unanswered", {{"CreateSession", {{"hang", true}}}}, 2},
      {"Start unanswered", {{"Start", {{"hang", true}}}}, 2},
      {"second key unanswered", {{"keys", {{"hang_at", 2}}}}, 1},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start_portal(c.knobs));
    test::spit(root() / "portal" / "calls.jsonl", "");  // this case's calls only
    state_ = std::make_unique<TextDelivery>();
    int xtest_runs = 0;
    state_->xtest = [&xtest_runs](bool) {
      ++xtest_runs;
      return Status{};
    };
    testing::internal::CaptureStderr();
    auto cut = run_to_completion(rt_, with_timeout(inject_paste_keys(rt_, *state_, false), 800ms));
    auto next = run_to_completion(rt_, with_timeout(inject_paste_keys(rt_, *state_, false), 800ms));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cut.has_value()) << c.name;
    EXPECT_FALSE(state_->xtest_only.load()) << c.name << "\n" << err;
    EXPECT_EQ(xtest_runs, 0) << c.name;
    EXPECT_EQ(err.find("portal injection failed"), std::string::npos) << c.name << "\n" << err;
    size_t openings = 0;
    for (const auto& call : portal_->calls()) openings += call["method"] == "CreateSession";
    EXPECT_EQ(openings, c.openings_after_second) << c.name << "\n" << err;
    if (c.openings_after_second == 1) {
      // The held session carries the next paste whole.
      ASSERT_TRUE(next.has_value()) << c.name;
      EXPECT_TRUE(next->ok()) << next->error();
      EXPECT_EQ(portal_->keys(), (std::vector<std::pair<int, unsigned>>{
                                     {29, 1}, {47, 1}, {29, 1}, {47, 1}, {47, 0}, {29, 0}}));
    }
  }
}

// A clipboard owner that never answers must not hold the delivery up for
// more than the read limit.
TEST_F(DeliveryTest, SilentPreviousOwnerCountsAsNoPreviousText) {
  ASSERT_NO_FATAL_FAILURE(seed_clipboard("x"));
  // A stopped xclip owns the clipboard and never answers.
  auto xclip = spawn_process({"xclip", "-selection", "clipboard", "-i", "-quiet"});
  ASSERT_TRUE(xclip) << xclip.error();
  const pid_t owner = xclip->pid();
  test::BackgroundProcess guard(std::move(*xclip));
  ASSERT_TRUE(test::wait_until([] { return clipboard_now() == ""; }, 5s));
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  state_->inject_override = [](bool) -> Task<Status> { co_return Status{}; };
  auto out = deliver("on time");
  ::kill(owner, SIGKILL);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_LT(out.took, kClipboardReadLimit + kPastePause + 600ms);  // no restore wait either
  EXPECT_EQ(clipboard_now(), "on time");
}

// An in-memory clipboard whose restore fails.
class FlakyClipboard final : public ClipboardConnection {
 public:
  explicit FlakyClipboard(int* writes) : writes_(writes) {}
  Result<std::string> read_text() override { return std::string("old"); }
  Status write_text(const std::string&) override {
    if (++*writes_ == 2) return fail("gone");
    return {};
  }

 private:
  int* writes_;
};

TEST_F(DeliveryTest, RestoreFailureStillGivesPasted) {
  int writes = 0;
  state_->open_clipboard = [&]() -> Result<std::unique_ptr<ClipboardConnection>> {
    return std::unique_ptr<ClipboardConnection>(std::make_unique<FlakyClipboard>(&writes));
  };
  state_->inject_override = [](bool) -> Task<Status> { co_return Status{}; };
  auto out = deliver("text");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, Delivered::Pasted);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(out.stderr_text, "");
}

}  // namespace
}  // namespace tv
