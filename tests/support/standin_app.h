// A stand-in for the web-view application: windows as plain records, window
// requests logged with whether they ran on the GUI thread, events recorded,
// and page calls whose answers are captured. The GUI thread is a thread of
// the test's own (GuiThread), reached through the shell's own marshalling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "lib/commands.h"
#include "shell/app.h"
#include "shell/gtk_app.h"
#include "shell/gui_thread.h"
#include "support/core_fixture.h"
#include "support/services.h"

namespace tv::test {

// A thread standing in for the toolkit's: it is marked as the GUI thread and
// runs a GLib main loop on the default context, so the real post_to_gui /
// run_on_gui reach it. One at a time.
class GuiThread {
 public:
  GuiThread() : loop_(g_main_loop_new(g_main_context_default(), FALSE)) {
    std::promise<void> marked;
    thread_ = std::thread([this, &marked] {
      shell::mark_gui_thread();
      marked.set_value();
      g_main_loop_run(loop_);
    });
    marked.get_future().wait();
  }
  ~GuiThread() {
    shell::post_to_gui([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;

  // Runs fn there and waits for it.
  void run(const std::function<void()>& fn) {
    std::promise<void> done;
    shell::post_to_gui([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

// One window of the stand-in.
struct StandinWindow {
  bool shown = false;
  bool minimized = true;
  bool focused = false;
  int32_t x = 0;
  int32_t y = 0;
  shell::PhysicalSize outer{340, 84};
  bool outer_fails = false;
  std::optional<shell::Monitor> monitor{shell::Monitor{0, 0, 1920, 1080, 1.0}};
  bool monitor_fails = false;
};

// A request as the stand-in saw it: "show settings", "move widget 24 24", ...
struct Request {
  std::string text;
  bool on_gui = false;
};

class StandinApp : public shell::App {
 public:
  explicit StandinApp(Runtime& rt) : rt_(rt) {}

  Runtime& runtime() override { return rt_; }
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    events.emit_to(label, event, payload);
  }
  void emit_all(std::string_view event, const json& payload) override {
    events.emit_all(event, payload);
  }

  bool has_window(std::string_view label) override {
    std::lock_guard hold(lock_);
    return windows.count(std::string(label)) > 0;
  }
  Status show(std::string_view label) override {
    return act(label, "show", [](StandinWindow& w) { w.shown = true; });
  }
  Status hide(std::string_view label) override {
    return act(label, "hide", [](StandinWindow& w) { w.shown = false; });
  }
  Status unminimize(std::string_view label) override {
    return act(label, "unminimize", [](StandinWindow& w) { w.minimized = false; });
  }
  Status focus(std::string_view label) override {
    return act(label, "focus", [](StandinWindow& w) { w.focused = true; });
  }
  Status set_position(std::string_view label, int32_t x, int32_t y) override {
    return act(label, "move", [&](StandinWindow& w) {
      w.x = x;
      w.y = y;
    }, " " + std::to_string(x) + " " + std::to_string(y));
  }
  Result<shell::PhysicalSize> outer_size(std::string_view label) override {
    std::lock_guard hold(lock_);
    log(label, "outer_size");
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return fail("no window " + std::string(label));
    if (it->second.outer_fails) return fail("no size");
    return it->second.outer;
  }
  Result<std::optional<shell::Monitor>> current_monitor(std::string_view label) override {
    std::lock_guard hold(lock_);
    log(label, "current_monitor");
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return fail("no window " + std::string(label));
    if (it->second.monitor_fails) return fail("no monitor");
    return it->second.monitor;
  }
  Result<std::optional<shell::Monitor>> primary_monitor() override {
    std::lock_guard hold(lock_);
    log("", "primary_monitor");
    if (primary_fails) return fail("no primary monitor");
    return primary;
  }
  Status close(std::string_view label) override {
    std::lock_guard hold(lock_);
    log(label, "close");
    if (windows.erase(std::string(label)) == 0) return fail("no window " + std::string(label));
    return {};
  }
  // Answers `handover` from the GUI thread (a window that gave the focus up
  // is hidden); with hold_handover, keeps the answer channel in
  // held_handover for the test to answer.
  void give_up_focus(std::string_view label, std::chrono::milliseconds,
                     std::function<void(shell::FocusHandover)> done) override {
    std::lock_guard hold(lock_);
    log(label, "give_up_focus");
    if (hold_handover) {
      held_handover = std::move(done);
      return;
    }
    const shell::FocusHandover outcome = handover;
    if (outcome != shell::FocusHandover::NotHeld) {
      if (auto it = windows.find(std::string(label)); it != windows.end()) {
        it->second.shown = false;
        it->second.focused = false;
      }
    }
    shell::post_to_gui([done = std::move(done), outcome] { done(outcome); });
  }

  // Under the stand-in's lock.
  template <class F>
  auto with(F fn) {
    std::lock_guard hold(lock_);
    return fn(*this);
  }
  std::vector<Request> take_requests() {
    std::lock_guard hold(lock_);
    return std::exchange(requests, {});
  }
  // Takes the requests so far, each of which must have run on the GUI
  // thread; where they moved the widget to, or nothing when none moved it.
  std::optional<std::pair<int32_t, int32_t>> take_widget_move() {
    std::optional<std::pair<int32_t, int32_t>> at;
    for (const auto& r : take_requests()) {
      EXPECT_TRUE(r.on_gui) << r.text;
      if (r.text.rfind("move widget ", 0) == 0) {
        at = with([](StandinApp& a) {
          return std::pair{a.windows.at("widget").x, a.windows.at("widget").y};
        });
      }
    }
    return at;
  }

  // Public for set-up through with().
  std::map<std::string, StandinWindow> windows{
      {"widget", {}}, {"settings", {}}, {"history", {}}};
  std::optional<shell::Monitor> primary{shell::Monitor{0, 0, 1920, 1080, 1.0}};
  bool primary_fails = false;
  shell::FocusHandover handover = shell::FocusHandover::NotHeld;
  bool hold_handover = false;
  std::function<void(shell::FocusHandover)> held_handover;
  std::vector<Request> requests;
  RecordingApp events;

 private:
  void log(std::string_view label, const std::string& what, const std::string& extra = "") {
    std::string text = what;
    if (!label.empty()) text += " " + std::string(label);
    requests.push_back({text + extra, shell::on_gui_thread()});
  }
  template <class F>
  Status act(std::string_view label, const std::string& what, F change,
             const std::string& extra = "") {
    std::lock_guard hold(lock_);
    log(label, what, extra);
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return fail("no window " + std::string(label));
    change(it->second);
    return {};
  }

  Runtime& rt_;
  std::mutex lock_;
};

// Where one call's answer lands.
class CapturedReply : public shell::ReplySink {
 public:
  void deliver(bool ok, std::string text) override {
    std::lock_guard hold(lock_);
    answers_.push_back({ok, std::move(text)});
    changed_.notify_all();
  }
  struct Answer {
    bool ok = false;
    std::string text;
  };
  // The first answer, waiting for it up to the limit; nothing when none came.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock hold(lock_);
    if (!changed_.wait_for(hold, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  size_t count() {
    std::lock_guard hold(lock_);
    return answers_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// CoreTest with the stand-in application around its core (registered in
// the application's registry) and a GUI thread; page calls go through
// dispatch_command on that thread, as the shell sends them.
class StandinAppTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    gui = std::make_unique<GuiThread>();
    shell_app = std::make_unique<StandinApp>(*rt);
    shell_app->registry().manage(core);
  }
  void TearDown() override {
    shell_app.reset();
    gui.reset();
    CoreTest::TearDown();
  }

  struct Sent {
    bool handled = false;
    bool answered_on_return = false;
    std::shared_ptr<CapturedReply> sink;
  };
  Sent send(const std::string& name, json args = json::object(),
            const std::string& window = "settings") {
    Sent sent;
    sent.sink = std::make_shared<CapturedReply>();
    gui->run([&] {
      shell::CommandCall call{name, std::move(args), window, shell::Reply(sent.sink, name)};
      sent.handled = dispatch_command(*shell_app, call);
      sent.answered_on_return = call.reply.answered();
    });
    return sent;
  }
  // Dispatches and waits for the answer.
  CapturedReply::Answer call(const std::string& name, json args = json::object(),
                             const std::string& window = "settings") {
    Sent sent = send(name, std::move(args), window);
    EXPECT_TRUE(sent.handled) << name;
    auto answer = sent.sink->wait();
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer.value_or(CapturedReply::Answer{false, "no answer"});
  }
  // The result text of a call that must succeed.
  std::string result(const std::string& name, json args = json::object(),
                     const std::string& window = "settings") {
    auto answer = call(name, std::move(args), window);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.text;
  }

  std::unique_ptr<GuiThread> gui;
  std::unique_ptr<StandinApp> shell_app;
};

}  // namespace tv::test
