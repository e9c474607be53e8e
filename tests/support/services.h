// Real outside parts for tests, each started on its own and stopped (with
// everything it started) when its handle is dropped: a background process, an
// Xvfb display, a private session bus, headless sway (run as nobody), a
// focused GTK text window and the stand-in RemoteDesktop portal.
//
// Each start() gives the handle or a clear error text naming what is
// missing; tests assert on it, so a missing part fails the test instead of
// skipping it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"

namespace tv::test {

namespace fs = std::filesystem;

// Polls pred every 20 ms until it holds or the limit passes; its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// A child process that is ended (SIGTERM, then SIGKILL after 3 s) and reaped
// when the handle is dropped.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  explicit BackgroundProcess(ChildProcess child) : child_(std::move(child)) {}
  BackgroundProcess(BackgroundProcess&&) = default;
  BackgroundProcess& operator=(BackgroundProcess&&) = default;
  ~BackgroundProcess() { stop(); }

  pid_t pid() const { return child_.pid(); }
  bool running();
  void stop();

 private:
  ChildProcess child_;
};

// Starts argv with standard output on a pipe and reads its first line
// (without the line end) within the limit.
Result<std::string> spawn_and_read_line(const std::vector<std::string>& argv,
                                        const SpawnOptions& options, BackgroundProcess& process,
                                        std::chrono::milliseconds limit);

// Another process that holds an exclusive flock on the file (created if
// missing) until the handle is dropped; returns once the lock is taken.
Status hold_file_lock(const fs::path& file, BackgroundProcess& holder);

// Xvfb on a display number it picks itself (-displayfd), so parallel tests
// never collide. extra_args, e.g. {"-extension", "XTEST"} to take XTEST away.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> start(const std::vector<std::string>& extra_args = {});
  // ":N"
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  BackgroundProcess process_;
};

// A private dbus-daemon with an allow-all policy. It starts services on
// demand from the .service files in `services` (none when it is empty).
class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> start(const fs::path& dir,
                                                   const fs::path& services = {});
  // The session bus of a test's desktop, listening on `socket`, which is
  // $XDG_RUNTIME_DIR/bus or a link there: where GLib (and with it GTK and
  // WebKit) looks for the session bus when DBUS_SESSION_BUS_ADDRESS is unset,
  // as in a systemd user session. It starts no services. Without it, the
  // first web view autolaunches a bus on the display (dbus-launch, which
  // grabs the X server) and WebKit then has the accessibility bus launcher
  // started on it before it starts its page process, all while the GUI
  // thread waits, for up to 30 s. The program's own portal code reads only
  // DBUS_SESSION_BUS_ADDRESS, so it still finds no session bus.
  static Result<std::unique_ptr<PrivateBus>> session_at(const fs::path& dir,
                                                        const fs::path& socket);
  // The same for GTK in this very process: the bus ends only once this
  // process has ended, however it ends, because GLib stops a process whose
  // session bus goes away (SIGTERM) and this one may still be exiting.
  static Status session_for_this_process(const fs::path& dir, const fs::path& socket);
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  BackgroundProcess process_;
};

// Headless sway (it refuses to run as root) run as nobody with a runtime
// directory of its own. Clients connect with XDG_RUNTIME_DIR=runtime_dir()
// and WAYLAND_DISPLAY=socket().
class HeadlessSway {
 public:
  static Result<std::unique_ptr<HeadlessSway>> start();
  ~HeadlessSway();
  const fs::path& runtime_dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

 private:
  fs::path dir_;
  std::string socket_;
  BackgroundProcess process_;
};

// A GTK window with a text view that has the keyboard focus on the given X
// display. On Control+V and Control+Shift+V it inserts the CLIPBOARD text.
// It logs every key press and release ("press Control_L") and keeps its text
// in a file.
class TextWindow {
 public:
  static Result<std::unique_ptr<TextWindow>> start(const std::string& display, const fs::path& dir);
  std::string text() const;
  bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit) const;
  std::vector<std::string> key_log() const;

 private:
  fs::path dir_;
  BackgroundProcess process_;
};

// The stand-in for org.freedesktop.portal.Desktop's RemoteDesktop interface,
// on the bus at `bus_address`. `knobs` shapes its answers (see
// portal_standin.py); every call it receives is recorded.
class PortalStandin {
 public:
  static Result<std::unique_ptr<PortalStandin>> start(const std::string& bus_address,
                                                      const fs::path& dir, const json& knobs);
  // Installs the stand-in as a portal the bus starts on demand: a .service
  // file in `services` whose command waits `delay` before it starts the
  // stand-in. It ends when the bus goes away.
  static Result<std::unique_ptr<PortalStandin>> activatable(const fs::path& services,
                                                            const fs::path& dir, const json& knobs,
                                                            std::chrono::milliseconds delay);
  // Every call so far, in order: {"method": ..., "options": {...}, ...}.
  std::vector<json> calls() const;
  // Just the NotifyKeyboardKeycode calls, as [keycode, state] pairs.
  std::vector<std::pair<int, unsigned>> keys() const;

 private:
  fs::path dir_;
  BackgroundProcess process_;
};

// Runs a shell command line with the given text on its standard input and
// collects standard output alone, within the limit.
struct Captured {
  int exit_code = -1;
  std::string out;
};
Captured run_with_input(const std::string& command_line, const std::string& input,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tv::test
