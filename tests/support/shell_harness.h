// Drives the real web-view shell in a test: a private X display with the
// openbox window manager, the application built on the test's own thread
// (which becomes the GUI thread), and helpers that pump the GLib main loop,
// run JavaScript in a window's page, click and take snapshots.
//
//   auto options = ShellHarness::real_options();       // the real configuration
//   options.commands = [&](App&, CommandCall& call) {...};
//   auto h = ShellHarness::start(std::move(options));
//   ASSERT_TRUE(h) << h.error();
//   ASSERT_TRUE((*h)->wait_loaded("widget")) ...;
//   auto v = (*h)->eval("widget", "return await window.__TELLANVOSS__.invoke('x', {});");
//
// Use it from a test derived from IsolatedTest (HOME and DISPLAY are then
// restored afterwards). The display, its window manager and a session bus
// are started once per process and shared by its tests (ctest runs each test
// in a process of its own); DISPLAY points at the display while the harness
// lives, and $XDG_RUNTIME_DIR/bus at the bus (see PrivateBus::session_at).
//
// A test source that includes this header drives real web views: the build
// leaves it out of the ThreadSanitizer run (GTK and WebKit are not
// instrumented), and its tests run with tests/lsan.supp.
//
// Threads: every harness call runs on the thread that called start(). The
// loop only turns inside pump_until / pump_for / wait_loaded / eval /
// snapshot, so another thread that waits for the GUI thread (a window
// request, a command's answer) makes progress only while the test pumps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/application.h"
#include "shell/gtk_app.h"

namespace tv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window's visible area as the page draws it, with transparency.
struct Snapshot {
  fs::path png;  // kept under the build dir as a test artefact
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // not premultiplied, row by row

  // {r, g, b, a} of one pixel.
  std::array<uint8_t, 4> pixel(int x, int y) const;
};

class ShellHarness {
 public:
  // The real configuration (build_app_config()), no modules, no start-up
  // hook, no command handler (every program command is unknown), and a
  // runtime of the application's own.
  static shell::AppOptions real_options();

  // Starts the display (once per process), points DISPLAY at it and builds
  // the application. The windows are created at the loop's first turn.
  static Result<std::unique_ptr<ShellHarness>> start(shell::AppOptions options = real_options());

  // Destroys the application (and with it its windows) and lets the loop
  // settle.
  ~ShellHarness();

  shell::App& app() { return *app_; }
  shell::GtkApp& gtk() { return *gtk_; }
  std::shared_ptr<shell::App> shared_app() { return app_; }
  const std::string& display() const;

  // Turns the GLib main loop until pred holds or the limit passes; pred's
  // last answer.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  void pump_for(std::chrono::milliseconds time);

  // Waits until the window exists, its page has loaded and the bridge is in
  // place. When it gives up (at the limit, or at once when the load failed or
  // the page process ended) it says why, with the last load event it saw, on
  // standard error too.
  Status wait_loaded(std::string_view label, std::chrono::milliseconds limit = 30s);
  Status wait_all_loaded(std::chrono::milliseconds limit = 30s);

  // Runs `body` as the body of an async function in the window's page (it
  // may await; `return` gives the value) and gives the value as JSON text
  // ("null" for undefined). A thrown error or a rejected promise gives its
  // message as the error.
  Result<std::string> eval(std::string_view label, std::string_view body,
                           std::chrono::milliseconds limit = 15s);
  Result<json> eval_json(std::string_view label, std::string_view body,
                         std::chrono::milliseconds limit = 15s);
  // Evaluates `body` again and again (turning the loop between) until its
  // JSON text is `expected` or the limit passes.
  bool wait_js(std::string_view label, std::string_view body, std::string_view expected,
               std::chrono::milliseconds limit = 10s);

  // The window's X id (the window is realized if it was not).
  unsigned long xid(std::string_view label);
  // `xprop -id` of the window.
  std::string xprop(std::string_view label);
  // Moves the pointer to (x, y) in the window and clicks button 1 (xdotool),
  // then turns the loop briefly.
  Status click(std::string_view label, int x, int y);

  // Shows nothing by itself: the window must be shown (a never-shown view
  // cannot be captured). The PNG lands in artefact_dir()/<name>.png. The
  // visible area, or with WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT the whole
  // page however far it scrolls.
  Result<Snapshot> snapshot(std::string_view label, const std::string& name,
                            std::chrono::milliseconds limit = 15s,
                            WebKitSnapshotRegion region = WEBKIT_SNAPSHOT_REGION_VISIBLE);
  static fs::path artefact_dir();

 private:
  ShellHarness() = default;

  std::shared_ptr<shell::App> app_;
  shell::GtkApp* gtk_ = nullptr;
};

// Runs a command line with DISPLAY set to the harness's display.
std::string run_on_display(const std::string& display, const std::string& command_line);

}  // namespace tv::test
