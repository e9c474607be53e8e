#include "support/services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "platform/work_queue.h"
#include "support/test_env.h"

// libxdo leaks the keyboard map it asks Xlib for on every key sequence (a
// few dozen bytes per paste, inside libxdo); not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

namespace tv::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends are close-on-exec, so a child receives just the end that SpawnOptions makes one of its
// standard streams. A stray copy of the write end in some child would hold back end of file from
// the reader.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// Checked before a start, so that the error names the package to install rather than a failed
// exec.
Status require_program(const fs::path& program, const char* package) {
  if (is_executable(program)) return {};
  return fail(program.string() + " is missing: install the Debian package " + package +
              " (scripts/setup does)");
}

fs::path support_dir() { return fs::path(TELLANVOSS_SOURCE_DIR) / "tests" / "support"; }

// A file that does not exist yet gives an empty list, so a log can be read before its writer has
// made the first entry. Empty lines are dropped.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    // One last look after the deadline catches a condition that came true during the final sleep.
    // The predicate therefore runs at least once, even with a limit of zero, and must bear being
    // called repeatedly.
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BackgroundProcess::running() { return child_.pid() > 0 && !child_.try_wait().has_value(); }

void BackgroundProcess::stop() {
  // Without a child, or once its status has been collected, there is nothing to signal, so stop()
  // may be called again.
  if (child_.pid() <= 0 || child_.reaped()) return;
  if (child_.try_wait()) return;
  child_.signal(SIGTERM);
  if (!wait_until([&] { return child_.try_wait().has_value(); }, std::chrono::seconds(3))) {
    child_.signal(SIGKILL);
    (void)child_.wait();
  }
}

// The time limit covers the whole wait for the line, not each read. The read end closes on return,
// so a child that lives on must not count on its standard output afterwards.
Result<std::string> spawn_and_read_line(const std::vector<std::string>& argv,
                                        const SpawnOptions& options, BackgroundProcess& process,
                                        std::chrono::milliseconds limit) {
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error());
  SpawnOptions with_pipe = options;
  with_pipe.stdout_fd = pipe->write.get();
  auto child = spawn_process(argv, with_pipe);
  if (!child) return fail(argv[0] + ": " + child.error());
  // Handed over before the first read, so the caller holds the child even when the wait for its
  // line fails.
  process = BackgroundProcess(std::move(*child));
  // While this process kept its own copy of the write end, a child that died early would not show
  // as end of file, and the loop would run until the time limit.
  pipe->write.reset();
  std::string line;
  const auto deadline = Clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(argv[0] + " printed nothing within the time limit");
    pollfd p{pipe->read.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above, which decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n <= 0) return fail(argv[0] + " ended before printing its first line");
    line.append(buf, static_cast<size_t>(n));
  }
  // Whatever came after the newline in the same read is dropped: "97\nmore" gives "97".
  return line.substr(0, line.find('\n'));
}

Status hold_file_lock(const fs::path& file, BackgroundProcess& holder) {
  // The lock belongs to the holder's open file and goes when that process ends, at the latest
  // after its sleep of 600 s. Mode 'a' creates a missing file and leaves the contents of an
  // existing one alone. The flush matters because Python buffers output to a pipe, and the line
  // would otherwise wait for the end of the sleep.
  auto locked = spawn_and_read_line({"/usr/bin/python3", "-c",
                                     "import fcntl, sys, time\n"
                                     "f = open(sys.argv[1], 'a')\n"
                                     "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                     "print('locked', flush=True)\n"
                                     "time.sleep(600)\n",
                                     file.string()},
                                    {}, holder, std::chrono::seconds(10));
  if (!locked) return fail("lock holder: " + locked.error());
  return {};
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::vector<std::string>& extra_args) {
  if (auto ok = require_program("/usr/bin/Xvfb", "xvfb"); !ok) return fail(ok.error());
  auto x = std::make_unique<Xvfb>();
  // With -displayfd 1 the server picks a free display number itself and writes it to standard
  // output once it is ready, so parallel runs do not have to agree on numbers. The answer "97"
  // becomes the display ":97".
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1",   "-screen", "0",
                                "1280x800x24",   "-nolisten",  "tcp", "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto number = spawn_and_read_line(argv, {}, x->process_, std::chrono::seconds(15));
  if (!number) return fail("Xvfb did not start: " + number.error());
  x->display_ = ":" + *number;
  return x;
}

namespace {

// A bus configuration with an allow-all policy, listening on `listen`.
fs::path write_bus_config(const fs::path& dir, const std::string& listen,
                          const fs::path& services) {
  const fs::path config = dir / "bus.conf";
  // Without a service directory the element is left out, and the configuration then names no place
  // to start services from.
  const std::string service_dir =
      services.empty() ? "" : "<servicedir>" + services.string() + "</servicedir>";
  spit(config,
       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig><type>session</type><listen>" +
           listen + "</listen>" + service_dir +
           "<auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  return config;
}

Status start_bus(const fs::path& dir, const std::string& listen, const fs::path& services,
                 BackgroundProcess& process, std::string& address) {
  if (auto ok = require_program("/usr/bin/dbus-daemon", "dbus"); !ok) return fail(ok.error());
  fs::create_directories(dir);
  const fs::path config = write_bus_config(dir, listen, services);
  // With --nofork the daemon stays the direct child, so the process kept here is the one that
  // stop() has to end.
  auto line = spawn_and_read_line(
      {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
      {}, process, std::chrono::seconds(10));
  if (!line) return fail("dbus-daemon did not start: " + line.error());
  address = *line;
  return {};
}

}  // namespace

Result<std::unique_ptr<PrivateBus>> PrivateBus::start(const fs::path& dir,
                                                      const fs::path& services) {
  auto bus = std::make_unique<PrivateBus>();
  // With unix:dir= the daemon makes up a socket name inside the directory, so clients must use the
  // address it prints.
  if (auto ok = start_bus(dir, "unix:dir=" + dir.string(), services, bus->process_, bus->address_);
      !ok) {
    return fail(ok.error());
  }
  return bus;
}

Result<std::unique_ptr<PrivateBus>> PrivateBus::session_at(const fs::path& dir,
                                                           const fs::path& socket) {
  auto bus = std::make_unique<PrivateBus>();
  // Here the caller fixes the socket's path, for clients that look for the bus at a place known
  // beforehand.
  if (auto ok = start_bus(dir, "unix:path=" + socket.string(), {}, bus->process_, bus->address_);
      !ok) {
    return fail(ok.error());
  }
  return bus;
}

Status PrivateBus::session_for_this_process(const fs::path& dir, const fs::path& socket) {
  if (auto ok = require_program("/usr/bin/dbus-daemon", "dbus"); !ok) return fail(ok.error());
  fs::create_directories(dir);
  const fs::path config = write_bus_config(dir, "unix:path=" + socket.string(), {});
  // A watcher, detached from this process, holds the read end of a pipe
  // whose only writer is this process: the kernel closes it when this
  // process has ended, and the watcher then ends the bus.
  auto lifeline = make_pipe();
  if (!lifeline) return fail(lifeline.error());
  // The write end is close-on-exec, so programs that this process starts do not carry it along and
  // cannot keep the bus alive after it.
  SpawnOptions options;
  options.stdin_fd = lifeline->read.get();
  BackgroundProcess starter;
  // The shell gives background commands /dev/null as input, so the pipe is first copied to
  // descriptor 3. The watcher blocks in read until end of file and then kills the daemon, which
  // runs with its own copy of 3 closed. The outer shell ends at once, so `starter` holds nothing
  // that has to live on.
  auto line = spawn_and_read_line(
      {"/bin/sh", "-c",
       "exec 3<&0; (/usr/bin/dbus-daemon --config-file=\"$1\" --nofork --print-address 3<&- &"
       " bus=$!; read -r _ <&3; kill $bus) &",
       "sh", config.string()},
      options, starter, std::chrono::seconds(10));
  if (!line) return fail("dbus-daemon did not start: " + line.error());
  // Closed by the kernel at this process's end, never before.
  (void)lifeline->write.release();
  return {};
}

Result<std::unique_ptr<HeadlessSway>> HeadlessSway::start() {
  if (auto ok = require_program("/usr/bin/sway", "sway"); !ok) return fail(ok.error());
  if (auto ok = require_program("/usr/bin/setpriv", "util-linux"); !ok) return fail(ok.error());
  // sway runs as nobody, so its directory must be reachable by nobody: not
  // under the test's private (0700) root.
  std::string tmpl = "/tmp/tellanvoss-sway-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
  auto sway = std::make_unique<HeadlessSway>();
  // Set as soon as the directory exists, so that the destructor removes it also when a later step
  // fails.
  sway->dir_ = tmpl;
  const fs::path config = sway->dir_ / "config";
  spit(config, "exec true\n");
  // Must be the same id as in the setpriv arguments below, or sway could not enter its 0700
  // directory.
  const uid_t nobody = 65534;
  if (::chown(sway->dir_.c_str(), nobody, nobody) != 0 ||
      ::chown(config.c_str(), nobody, nobody) != 0 || ::chmod(sway->dir_.c_str(), 0700) != 0) {
    return fail("cannot hand " + sway->dir_.string() + " to nobody (the tests run as root)");
  }
  SpawnOptions options;
  // The headless backend needs no screen, pixman draws without a GPU, and the last setting lets
  // sway start without input devices.
  options.extra_env = {"XDG_RUNTIME_DIR=" + sway->dir_.string(), "WLR_BACKENDS=headless",
                       "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
  options.stderr_fd = -1;
  auto child =
      spawn_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                     "HOME=/tmp", "/usr/bin/sway", "-c", config.string()},
                    options);
  if (!child) return fail("sway did not start: " + child.error());
  sway->process_ = BackgroundProcess(std::move(*child));
  // There is no line to wait for here; the socket in the runtime directory is the sign that sway
  // is up.
  const bool up = wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(sway->dir_, ec)) {
          const std::string name = entry.path().filename().string();
          // The type is checked as well as the name, because a regular lock file such as
          // "wayland-1.lock" lies beside the socket.
          if (name.rfind("wayland-", 0) == 0 && entry.is_socket(ec)) {
            sway->socket_ = name;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(15));
  if (!up) return fail("headless sway did not open its Wayland socket within 15 s");
  return sway;
}

HeadlessSway::~HeadlessSway() {
  // The compositor goes first, as its socket lies in the directory. The error code keeps a failed
  // removal from throwing out of the destructor.
  process_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::unique_ptr<TextWindow>> TextWindow::start(const std::string& display,
                                                      const fs::path& dir) {
  if (auto ok = require_program("/usr/bin/python3", "python3"); !ok) return fail(ok.error());
  auto w = std::make_unique<TextWindow>();
  w->dir_ = dir;
  fs::create_directories(dir);
  SpawnOptions options;
  // GDK_BACKEND holds GTK to the X display given, even where the environment also offers a Wayland
  // one.
  options.extra_env = {"DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  auto line = spawn_and_read_line(
      {"/usr/bin/python3", (support_dir() / "text_window.py").string(), dir.string()}, options,
      w->process_, std::chrono::seconds(20));
  if (!line) return fail("the GTK text window did not start: " + line.error());
  if (*line != "focused") return fail("the GTK text window said: " + *line);
  return w;
}

std::string TextWindow::text() const { return slurp(dir_ / "text"); }

bool TextWindow::wait_for_text(const std::string& expected, std::chrono::milliseconds limit) const {
  // The whole text must match, so a partly typed text just means another poll.
  return wait_until([&] { return text() == expected; }, limit);
}

std::vector<std::string> TextWindow::key_log() const { return read_lines(dir_ / "keys"); }

Result<std::unique_ptr<PortalStandin>> PortalStandin::start(const std::string& bus_address,
                                                            const fs::path& dir,
                                                            const json& knobs) {
  if (auto ok = require_program("/usr/bin/python3", "python3"); !ok) return fail(ok.error());
  auto p = std::make_unique<PortalStandin>();
  p->dir_ = dir;
  fs::create_directories(dir);
  spit(dir / "knobs.json", knobs.dump());
  SpawnOptions options;
  options.extra_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address};
  auto line =
      spawn_and_read_line({"/usr/bin/python3", (support_dir() / "portal_standin.py").string(),
                           (dir / "knobs.json").string(), (dir / "calls.jsonl").string()},
                          options, p->process_, std::chrono::seconds(20));
  if (!line) return fail("the stand-in portal did not start: " + line.error());
  if (*line != "ready") return fail("the stand-in portal said: " + *line);
  return p;
}

// Starts nothing itself: it writes a service file, and the bus runs its Exec line when the name is
// first needed. `services` must therefore be the directory that the bus was given.
Result<std::unique_ptr<PortalStandin>> PortalStandin::activatable(const fs::path& services,
                                                                  const fs::path& dir,
                                                                  const json& knobs,
                                                                  std::chrono::milliseconds delay) {
  if (auto ok = require_program("/usr/bin/python3", "python3"); !ok) return fail(ok.error());
  auto p = std::make_unique<PortalStandin>();
  p->dir_ = dir;
  fs::create_directories(dir);
  fs::create_directories(services);
  spit(dir / "knobs.json", knobs.dump());
  // The bus's standard output is gone by then: the stand-in's goes to a file.
  std::ostringstream seconds;
  // sleep takes seconds, so a delay of 1500 ms is written as 1.5.
  seconds << static_cast<double>(delay.count()) / 1000.0;
  spit(services / "org.freedesktop.portal.Desktop.service",
       "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/sh -c 'sleep " +
           seconds.str() + "; exec /usr/bin/python3 " +
           (support_dir() / "portal_standin.py").string() + " " + (dir / "knobs.json").string() +
           " " + (dir / "calls.jsonl").string() + " > " + (dir / "output").string() + " 2>&1'\n");
  return p;
}

std::vector<json> PortalStandin::calls() const {
  std::vector<json> out;
  for (const auto& line : read_lines(dir_ / "calls.jsonl")) out.push_back(json::parse(line));
  return out;
}

// Keeps the order of the calls, with press and release as separate entries: keycode 30 pressed and
// let go gives {30, 1} and {30, 0}.
std::vector<std::pair<int, unsigned>> PortalStandin::keys() const {
  std::vector<std::pair<int, unsigned>> out;
  for (const auto& call : calls()) {
    if (call["method"] == "NotifyKeyboardKeycode") {
      out.emplace_back(call["keycode"].get<int>(), call["state"].get<unsigned>());
    }
  }
  return out;
}

Captured run_with_input(const std::string& command_line, const std::string& input,
                        std::chrono::milliseconds limit) {
  Captured result;
  auto in = make_pipe();
  auto out = make_pipe();
  if (!in || !out) return result;
  SpawnOptions options;
  options.stdin_fd = in->read.get();
  options.stdout_fd = out->write.get();
  auto child = spawn_process({"/bin/sh", "-c", command_line}, options);
  if (!child) return result;
  // Both copies must go: the first would keep the feeder from noticing that the child stopped
  // reading, the second would keep the loop below from seeing end of file.
  in->read.reset();
  out->write.reset();
  // Input is written on a thread of its own because a child may fill its output pipe before it has
  // read everything; writing first and reading later could leave both sides blocked. The thread
  // owns the write end, which closes when it finishes and so gives the child its end of input.
  std::thread feeder([fd = std::move(in->write), &input]() mutable {
    // A write to a child that no longer reads then returns an error, which ends the loop, instead
    // of raising a signal that ends the test.
    block_sigpipe_on_this_thread();
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out->read.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  std::optional<int> status;
  // The end of the output may come a little before the exit, so up to 2 s more are allowed, also
  // when the limit above has run out. Output read so far is kept even if the child is then killed.
  wait_until([&] { return (status = child->try_wait()).has_value(); }, std::chrono::seconds(2));
  if (!status) {
    child->signal(SIGKILL);
    (void)child->wait();
  } else if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  }
  // Joined only after the child has ended, since a feeder can stay blocked in write while a living
  // child does not read. `input` is held by reference, so the thread must finish before this
  // function returns.
  feeder.join();
  return result;
}

}  // namespace tv::test
