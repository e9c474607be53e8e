// The whole program under test: a private X display with a window manager,
// a HOME of its own, a file microphone, a stand-in speech engine, a stand-in
// curl (provisioning never reaches the network), and helpers to look at
// its windows, its files and its control endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "history/history.h"
#include "support/program.h"
#include "support/services.h"
#include "support/test_env.h"
#include "support/x11_windows.h"

namespace tv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kWidgetTitle = "Tellanvoss";
inline constexpr const char* kSettingsTitle = "Tellanvoss Settings";
inline constexpr const char* kHistoryTitle = "Tellanvoss History";
inline constexpr const char* kHotkeyLine = "[tellanvoss] global hotkey bound: Control+Space";

// Lines for a failure message, one per line.
std::string joined(const std::vector<std::string>& lines);

// A loopback port nobody listens on now.
uint16_t free_loopback_port();

// Xvfb (1280 x 800) with openbox managing it, and the session's bus at
// $XDG_RUNTIME_DIR/bus (PrivateBus::session_at); they end when dropped.
class ManagedDisplay {
 public:
  static Result<std::unique_ptr<ManagedDisplay>> start(const fs::path& dir);
  const std::string& display() const { return x_->display(); }

 private:
  std::unique_ptr<Xvfb> x_;
  BackgroundProcess wm_;
  std::unique_ptr<PrivateBus> bus_;
};

class AppTest : public IsolatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& display() const { return desktop_->display(); }
  fs::path config() const { return home() / ".config/tellanvoss"; }
  fs::path data() const { return home() / ".local/share/tellanvoss"; }
  fs::path settings_file() const { return config() / "settings.json"; }

  // A port nobody listens on now.
  static uint16_t free_port() { return free_loopback_port(); }
  void write_settings(const json& object);

  // An interpreter that imports the stand-in engine (after sleeping
  // `import_delay` on the import check) and notes every run in python.log
  // with the GDK_BACKEND it was given; and the model in the cache.
  fs::path engine_in_place(std::chrono::seconds import_delay = 0s);
  std::vector<std::string> python_log() const;
  // The text the stand-in engine gives for the next transcriptions (the
  // engine must be in place).
  void transcript_will_be(const std::string& text);
  // The microphone's audio: 1.5 s of a tone, 16 kHz mono 16-bit.
  const std::string& microphone_audio() const { return audio_; }

  Result<std::unique_ptr<RunningProgram>> start_app(const std::vector<std::string>& prefix = {});
  // Starts the program and waits for its hotkey line (the start-up sequence
  // has run) and its endpoint; fails the test otherwise.
  std::unique_ptr<RunningProgram> start_app_and_wait(uint16_t port);

  std::optional<XWindowInfo> viewable(const std::string& title) const;
  bool wait_viewable(const std::string& title, std::chrono::milliseconds limit) const;

  // Waits until the control endpoint answers GET /status.
  bool endpoint_answers(uint16_t port) const;
  // An HTTP request to the control endpoint with the real curl; the body.
  std::string request(const std::string& method, uint16_t port, const std::string& path) const;
  std::string on_display(const std::string& command_line) const;

  // Waits until the newest history entry has the status; it, or none.
  std::optional<Entry> wait_for_newest(EntryStatus status, std::chrono::milliseconds limit) const;
  // Waits until the raw capture of the entry holds at least the microphone
  // audio.
  bool wait_for_audio(const Entry& entry, std::chrono::milliseconds limit) const;

  // Where the test's screenshots go (kept under the build directory).
  fs::path artefact(const std::string& name) const;

 private:
  std::unique_ptr<ManagedDisplay> desktop_;
  std::string audio_;
};

}  // namespace tv::test
