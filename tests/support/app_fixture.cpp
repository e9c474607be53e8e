#include "support/app_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "common/unique_fd.h"
#include "support/engine_fixtures.h"

namespace tv::test {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Each early return drops `d`, which ends whatever was already started.
Result<std::unique_ptr<ManagedDisplay>> ManagedDisplay::start(const fs::path& dir) {
  auto d = std::make_unique<ManagedDisplay>();
  auto x = Xvfb::start();
  if (!x) return fail(x.error());
  d->x_ = std::move(*x);
  fs::create_directories(dir);
  SpawnOptions options;
  options.extra_env = {"DISPLAY=" + d->display(), "HOME=" + dir.string(),
                       "XDG_CONFIG_HOME=" + (dir / "config").string(),
                       "XDG_CACHE_HOME=" + (dir / "cache").string()};
  auto wm = spawn_process({"/usr/bin/openbox", "--sm-disable"}, options);
  if (!wm) return fail("openbox: " + wm.error() + " (install the Debian package openbox)");
  d->wm_ = BackgroundProcess(std::move(*wm));
  // A spawned openbox may not manage windows yet. A window manager sets this root property when it
  // takes over, and xprop prints "window id" only once it is set.
  const std::string check = "DISPLAY=" + d->display() + " xprop -root _NET_SUPPORTING_WM_CHECK";
  if (!wait_until([&] { return run_command(check).output.find("window id") != std::string::npos; },
                  10s)) {
    return fail("openbox did not take over the display");
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return fail("XDG_RUNTIME_DIR is not set");
  auto bus = PrivateBus::session_at(dir / "bus", fs::path(runtime) / "bus");
  if (!bus) return fail("session bus: " + bus.error());
  d->bus_ = std::move(*bus);
  return d;
}

void AppTest::SetUp() {
  IsolatedTest::SetUp();
  auto desktop = ManagedDisplay::start(root() / "wm");
  // A failure here leaves SetUp with desktop_ null, so display() may be used only after this
  // check.
  ASSERT_TRUE(desktop) << desktop.error();
  desktop_ = std::move(*desktop);
  set_env("DISPLAY", display());
  set_env("NO_AT_BRIDGE", "1");
  // With no inherited value, the GDK_BACKEND noted in python.log comes from the program itself.
  unset_env("GDK_BACKEND");
  set_env("HF_HOME", (root() / "hf").string());
  // Provisioning, when it starts, fails at its first download.
  set_env("CURL_LOG", (root() / "curl.log").string());
  standin("curl",
          "echo \"$*\" >> \"$CURL_LOG\"\n"
          "echo 'curl: (6) Could not resolve host (stand-in)' >&2\nexit 6");
  // 24000 samples at 16000 a second make 1.5 s, stored low byte first. Sample 9 is 7999 (0x1F3F),
  // stored as 3F 1F. The 48000 bytes are also the size wait_for_audio waits for.
  for (int i = 0; i < 24000; ++i) {
    const auto sample = static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 16000));
    audio_.push_back(static_cast<char>(sample & 0xff));
    audio_.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  spit(root() / "microphone.raw", audio_);
  use_file_microphone(root(), root() / "microphone.raw");
}

void AppTest::TearDown() {
  desktop_.reset();
  IsolatedTest::TearDown();
}

// sin_port stays 0, so bind lets the kernel pick a port and getsockname reads it back. The socket
// closes on return, leaving the number free for the program but not reserved. A result of 0 means
// failure.
uint16_t free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

void AppTest::write_settings(const json& object) {
  fs::create_directories(config());
  spit(settings_file(), object.dump(2));
}

fs::path AppTest::engine_in_place(std::chrono::seconds import_delay) {
  const fs::path real = write_python_wrapper(root() / "engine/bin/python-real");
  const fs::path py = root() / "engine/bin/python";
  spit(py, "#!/bin/sh\n"
           "echo \"GDK_BACKEND=${GDK_BACKEND-unset} $*\" >> '" +
               (root() / "python.log").string() +
               "'\n"
               "if [ \"$2\" = 'import faster_whisper' ]; then sleep " +
               std::to_string(import_delay.count()) +
               "; fi\n"
               "exec '" +
               real.string() + "' \"$@\"\n");
  fs::permissions(py, static_cast<fs::perms>(0755));
  set_env("TELLANVOSS_PY", py.string());
  set_env("FAKE_FW_SEGMENTS", (root() / "segments.json").string());
  transcript_will_be("hello world");
  // Follows the Hugging Face cache layout under HF_HOME. The snapshot directory stays empty.
  fs::create_directories(root() / "hf/hub/models--Systran--faster-whisper-small.en/snapshots/x");
  return py;
}

std::vector<std::string> AppTest::python_log() const {
  std::vector<std::string> lines;
  std::ifstream in(root() / "python.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void AppTest::transcript_will_be(const std::string& text) {
  spit(root() / "segments.json", json::array({{{"text", text}}}).dump());
}

Result<std::unique_ptr<RunningProgram>> AppTest::start_app(const std::vector<std::string>& prefix) {
  return RunningProgram::start({}, prefix);
}

// Returns null only if the start fails. After a timed-out wait the test is marked failed but the
// caller still gets the program. The port is only polled, not passed to the program.
std::unique_ptr<RunningProgram> AppTest::start_app_and_wait(uint16_t port) {
  auto app = start_app();
  EXPECT_TRUE(app) << app.error();
  if (!app) return nullptr;
  EXPECT_TRUE((*app)->wait_for_line(kHotkeyLine, 30s)) << joined((*app)->own_lines());
  EXPECT_TRUE(endpoint_answers(port)) << joined((*app)->own_lines());
  return std::move(*app);
}

std::optional<XWindowInfo> AppTest::viewable(const std::string& title) const {
  for (const auto& w : windows_titled(display(), title)) {
    if (w.viewable) return w;
  }
  return std::nullopt;
}

bool AppTest::wait_viewable(const std::string& title, std::chrono::milliseconds limit) const {
  return wait_until([&] { return viewable(title).has_value(); }, limit);
}

bool AppTest::endpoint_answers(uint16_t port) const {
  return wait_until(
      [&] { return request("GET", port, "/status").find("\"phase\"") != std::string::npos; }, 30s);
}

std::string AppTest::request(const std::string& method, uint16_t port,
                             const std::string& path) const {
  return run_command("/usr/bin/curl -s -m 120 -X " + method + " http://127.0.0.1:" +
                     std::to_string(port) + path)
      .output;
}

std::string AppTest::on_display(const std::string& command_line) const {
  return run_command("DISPLAY=" + display() + " " + command_line).output;
}

std::optional<Entry> AppTest::wait_for_newest(EntryStatus status,
                                              std::chrono::milliseconds limit) const {
  std::optional<Entry> found;
  wait_until(
      [&] {
        const auto entries = load_history();
        // Only the last entry counts, so an older one with the wanted status does not end the
        // wait.
        if (!entries.empty() && entries.back().status == status) found = entries.back();
        return found.has_value();
      },
      limit);
  return found;
}

bool AppTest::wait_for_audio(const Entry& entry, std::chrono::milliseconds limit) const {
  const fs::path raw = data() / "audio" / (entry.id + ".raw");
  return wait_until(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(raw, ec);
        // On a missing file file_size returns the largest value, which would pass the size test,
        // so `ec` is checked too.
        return !ec && size >= audio_.size();
      },
      limit);
}

fs::path AppTest::artefact(const std::string& name) const {
  // Call it from within a running test, as current_test_info() is null elsewhere. The name "main"
  // in test Opens of suite AppTest gives AppTest.Opens.main.png.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fs::path(TELLANVOSS_BINARY_DIR) / "test-artefacts" /
         (std::string(info->test_suite_name()) + "." + info->name() + "." + name + ".png");
}

}  // namespace tv::test
