// The whole program measured as its user meets it: the optimised build run
// under Xvfb and openbox with a HOME of its own, a microphone that records in
// real time (ALSA's file plugin fed through a FIFO), a private session bus,
// a focused GTK text window receiving the pastes, and a stand-in speech
// engine that notes how long each of its own runs took.
//
//   start-up             exec to the widget window being mapped (MapNotify),
//                        with the engine check's import taking 2 s, and 0 s
//   hotkey to recording  the first Control+Space (XTEST) to the widget's
//                        recording dot in the window's pixels on the server
//   dictation overhead   the second Control+Space to the transcript in the
//                        text window, less the engine's own run and the
//                        120 ms pause before the paste keys
//   idle cost            CPU time and memory of the program and every
//                        process it started, over 60 s
//   long history         with 100 entries of 12 KB (ten-minute dictations)
//                        against an empty history: how soon the widget's
//                        page answers the pointer from its first drawing on,
//                        with History hidden and then shown, and the size of
//                        the page process the three views share
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/proc_usage.h"
#include "app/x11_probe.h"
#include "history/history.h"
#include "history/wav.h"
#include "support/app_fixture.h"
#include "support/paced_microphone.h"
#include "support/program.h"
#include "support/services.h"
#include "support/test_env.h"
#include "support/x11_windows.h"

namespace tv::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::joined;

constexpr int kStartups = 10;        // with each import delay, after one to warm up
constexpr int kDictations = 40;      // measured, after two to warm up
constexpr int kEngineMs = 300;       // the stand-in engine's own run
constexpr auto kRecording = 1000ms;  // how long each dictation records
constexpr auto kIdleWindow = 60s;
constexpr double kPasteWaitMs = 120;
constexpr size_t kFullHistory = 100;  // as a long-time user has it
constexpr size_t kLongText = 12'000;  // a ten-minute dictation's transcript
constexpr auto kProbeHidden = 20s;    // from the widget's first drawing
constexpr auto kProbeShown = 10s;
constexpr std::array<uint8_t, 3> kRecordingRed{0xff, 0x4d, 0x5e};
constexpr std::array<uint8_t, 3> kIdleGrey{0x6c, 0x65, 0x80};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> values;
  double percentile(double p) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    if (v.empty()) return NAN;
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * v.size()));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
  }
  double median() const { return percentile(50); }
  double max() const {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
  }
};

std::string fixed(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string line_of(const std::string& what, const Figures& f, const std::string& unit = "ms") {
  return what + ": median " + fixed(f.median()) + " " + unit + ", p95 " + fixed(f.percentile(95)) +
         " " + unit + ", max " + fixed(f.max()) + " " + unit + " (" +
         std::to_string(f.values.size()) + " runs)";
}

// How many pixels of two pictures of one window differ clearly.
size_t pixels_differing(const test::ScreenImage& a, const test::ScreenImage& b) {
  if (a.rgb.size() != b.rgb.size()) return std::max(a.rgb.size(), b.rgb.size()) / 3;
  size_t count = 0;
  for (size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
    for (size_t c = 0; c < 3; ++c) {
      if (std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > 8) {
        ++count;
        break;
      }
    }
  }
  return count;
}

std::string machine() {
  std::string model;
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  uint64_t mem_kb = 0;
  std::ifstream mem("/proc/meminfo");
  for (std::string line; std::getline(mem, line);) {
    if (line.rfind("MemTotal:", 0) == 0) mem_kb = std::stoull(line.substr(9));
  }
  utsname u{};
  uname(&u);
  return std::to_string(std::thread::hardware_concurrency()) + " CPUs (" + model + "), " +
         std::to_string(mem_kb / 1024) + " MiB memory, Linux " + u.release;
}

// Everything the program meets: display, bus, microphone, paste target,
// HOME and engine.
class Bench {
 public:
  bool set_up(size_t history_entries);
  ~Bench();

  void measure_startup();
  void start_program(bool settle = true);
  void measure_idle(const std::string& label);
  void measure_long_history(size_t entries_after);
  void measure_dictations();
  void show_all_windows();
  void show_window_from_widget(int x, const char* title);
  void report() const;

 private:
  unsigned long widget_window() const;
  std::vector<std::string> text_changes() const;
  std::vector<std::pair<int64_t, int64_t>> engine_runs() const;
  void stop_program();
  void seed_history(size_t count, size_t text_bytes = 0);
  Figures probe_widget(Clock::duration span);
  std::string page_process_memory() const;
  uint64_t page_process_rss_kb() const;

  fs::path root_;
  std::unique_ptr<test::ManagedDisplay> desktop_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::PacedMicrophone> microphone_;
  std::unique_ptr<test::TextWindow> target_;
  std::unique_ptr<X11Probe> probe_;
  std::unique_ptr<test::RunningProgram> app_;
  uint16_t port_ = 0;

  Figures startup_slow_import_, startup_no_import_, startup_to_hotkey_line_, hotkey_to_recording_;
  Figures overhead_, stop_to_engine_, engine_to_text_, engine_run_;
  Figures engine_to_control_, control_to_v_, v_to_text_;
  std::vector<std::string> idle_lines_;
  std::vector<std::string> history_lines_;
};

bool Bench::set_up(size_t history_entries) {
  std::string tmpl = (fs::temp_directory_path() / "tellanvoss-appbench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  root_ = tmpl;
  for (const char* sub :
       {"home/.config/tellanvoss", "home/.local/share", "home/.cache", "runtime", "tmp", "standins",
        "hf/hub/models--Systran--faster-whisper-small.en/snapshots/x"}) {
    fs::create_directories(root_ / sub);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path home = root_ / "home";
  test::set_env("HOME", home.string());
  test::set_env("XDG_CONFIG_HOME", (home / ".config").string());
  test::set_env("XDG_DATA_HOME", (home / ".local/share").string());
  test::set_env("XDG_CACHE_HOME", (home / ".cache").string());
  test::set_env("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  test::set_env("TMPDIR", (root_ / "tmp").string());
  test::set_env("HF_HOME", (root_ / "hf").string());
  test::set_env("NO_AT_BRIDGE", "1");
  for (const char* name : {"GDK_BACKEND", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                           "TELLANVOSS_NATIVE_WAYLAND", "TELLANVOSS_PROMPT", "APPIMAGE"}) {
    test::unset_env(name);
  }
  // Nothing here reaches the network, should the engine ever look incomplete.
  std::ofstream(root_ / "standins/curl") << "#!/bin/sh\nexit 6\n";
  fs::permissions(root_ / "standins/curl", fs::perms::owner_all);
  test::set_env("PATH", (root_ / "standins").string() + ":" + std::getenv("PATH"));
  test::set_env("TELLANVOSS_PY", TELLANVOSS_BENCH_ENGINE);
  test::set_env("BENCH_ENGINE_MS", std::to_string(kEngineMs));
  test::set_env("BENCH_ENGINE_LOG", (root_ / "engine.log").string());
  test::set_env("BENCH_TEXT_FILE", (root_ / "transcript").string());

  auto desktop = test::ManagedDisplay::start(root_ / "wm");
  if (!desktop) return std::cerr << desktop.error() << "\n", false;
  desktop_ = std::move(*desktop);
  test::set_env("DISPLAY", desktop_->display());
  auto bus = test::PrivateBus::start(root_);
  if (!bus) return std::cerr << bus.error() << "\n", false;
  bus_ = std::move(*bus);
  test::set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  microphone_ =
      std::make_unique<test::PacedMicrophone>(root_ / "mic", test::PacedMicrophone::noise(2, 5));
  auto probe = X11Probe::open(desktop_->display());
  if (!probe) return std::cerr << probe.error() << "\n", false;
  probe_ = std::move(*probe);
  seed_history(history_entries);
  port_ = test::free_loopback_port();
  std::ofstream(home / ".config/tellanvoss/settings.json") << "{\"port\": " << port_ << "}\n";
  return true;
}

Bench::~Bench() {
  app_.reset();
  target_.reset();
  microphone_.reset();
  probe_.reset();
  bus_.reset();
  desktop_.reset();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

// A full history of earlier dictations, the newest 25 with their
// recordings, so that the history page lists as much as it ever does.
// With text_bytes, each transcript is that long instead.
void Bench::seed_history(size_t count, size_t text_bytes) {
  std::vector<Entry> entries;
  const uint64_t first = wall_clock_ms() - count * 3'600'000;
  for (size_t i = 0; i < count; ++i) {
    Entry e = new_entry(first + i * 3'600'000);
    e.status = EntryStatus::Done;
    e.seconds = text_bytes > 0 ? 600 : 4 + i % 20;
    e.text = "Earlier dictation number " + std::to_string(i) +
             ", a sentence or two of the length people say at once.";
    while (e.text.size() < text_bytes) {
      e.text += " And then " + std::to_string(e.text.size()) + " more words, as people go on.";
    }
    if (text_bytes > 0) e.text.resize(text_bytes);
    e.delivered = "pasted";
    if (i + 25 >= count) {
      (void)write_wav_file(audio_file_path(*e.audio), std::string(32000, '\0'));
    } else {
      e.audio.reset();
    }
    entries.push_back(std::move(e));
  }
  (void)save_history(entries);
}

unsigned long Bench::widget_window() const {
  for (const auto& w : test::windows_titled(desktop_->display(), test::kWidgetTitle)) {
    if (w.viewable) return w.id;
  }
  return 0;
}

void Bench::stop_program() {
  if (!app_) return;
  const auto children = process_tree_usage(app_->pid());
  app_.reset();
  // Its web processes end once it has gone; the next start waits for them.
  test::wait_until(
      [&] {
        for (const auto& c : children) {
          const std::string stat = test::slurp("/proc/" + std::to_string(c.pid) + "/stat");
          const auto close = stat.rfind(')');
          if (close != std::string::npos && stat[close + 2] != 'Z') return false;
        }
        return true;
      },
      10s);
}

void Bench::measure_startup() {
  for (int run = 0; run <= 2 * kStartups; ++run) {
    const bool slow_import = run % 2 == 0;
    test::set_env("BENCH_IMPORT_DELAY_MS", slow_import ? "2000" : "0");
    auto watcher = MapWatcher::start(desktop_->display(), test::kWidgetTitle);
    if (!watcher) {
      std::cerr << watcher.error() << "\n";
      return;
    }
    auto app = test::RunningProgram::start();
    if (!app) {
      std::cerr << app.error() << "\n";
      return;
    }
    app_ = std::move(*app);
    const auto mapped = (*watcher)->wait(30s);
    if (!mapped) {
      std::cerr << "the widget was never mapped\n" << joined(app_->own_lines());
    } else if (run > 0) {
      (slow_import ? startup_slow_import_ : startup_no_import_)
          .values.push_back(ms(*mapped - app_->started()));
    }
    const auto bound = app_->wait_for_line(test::kHotkeyLine, 10s);
    if (bound && run > 0) startup_to_hotkey_line_.values.push_back(ms(bound->at - app_->started()));
    stop_program();
  }
  test::set_env("BENCH_IMPORT_DELAY_MS", "0");
}

// settle: also waits until the widget page has subscribed to its events.
void Bench::start_program(bool settle) {
  auto app = test::RunningProgram::start();
  if (!app) {
    std::cerr << app.error() << "\n";
    std::exit(1);
  }
  app_ = std::move(*app);
  const auto idle_drawn = [&] {
    const auto grey = probe_->count_near(widget_window(), kIdleGrey, 40);
    return grey && *grey >= 12;
  };
  if (!app_->wait_for_line(test::kHotkeyLine, 30s) || !test::wait_until(idle_drawn, 15s)) {
    std::cerr << "the program did not start\n" << joined(app_->own_lines());
    std::exit(1);
  }
  // The page subscribes to the state events right after its first drawing.
  if (settle) std::this_thread::sleep_for(2s);
}

// Hovering the pill shows its two buttons and lights its border: the time
// from the pointer's motion to the first changed pixels of the widget is how
// long its page took to answer. In and out again, until the span is over.
Figures Bench::probe_widget(Clock::duration span) {
  Figures answers;
  const unsigned long widget = widget_window();
  std::optional<test::XWindowInfo> where;
  for (const auto& w : test::windows_titled(desktop_->display(), test::kWidgetTitle)) {
    if (w.viewable) where = w;
  }
  if (!where) return answers;
  // On the pill's label (no tooltip there), and well away from the widget.
  const int on_x = where->x + 230, on_y = where->y + 53;
  const int off_x = std::max(0, where->x - 200), off_y = std::max(0, where->y - 200);
  bool over = false;
  probe_->move_pointer(off_x, off_y);
  std::this_thread::sleep_for(300ms);
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const auto before = probe_->read(widget);
    if (!before) break;
    over = !over;
    const auto moved = over ? probe_->move_pointer(on_x, on_y) : probe_->move_pointer(off_x, off_y);
    std::optional<Clock::time_point> changed;
    while (!changed && Clock::now() - moved < 60s) {
      const auto now = probe_->read(widget);
      if (now && pixels_differing(*before, *now) >= 10) {
        changed = Clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (!changed) {
      std::cerr << "the widget did not answer the pointer for 60 s\n";
      break;
    }
    answers.values.push_back(ms(*changed - moved));
    std::this_thread::sleep_for(300ms);  // past the transitions (0.16 s)
  }
  probe_->move_pointer(off_x, off_y);
  return answers;
}

uint64_t Bench::page_process_rss_kb() const {
  uint64_t kb = 0;
  for (const auto& u : process_tree_usage(app_->pid())) {
    if (u.name.find("WebProcess") != std::string::npos) kb += u.rss_kb;
  }
  return kb;
}

std::string Bench::page_process_memory() const {
  std::string out;
  for (const auto& u : process_tree_usage(app_->pid())) {
    if (u.name.find("WebProcess") == std::string::npos) continue;
    out += "RSS " + fixed(u.rss_kb / 1024.0) + " MiB, PSS " + fixed(u.pss_kb / 1024.0) + " MiB (" +
           fixed(u.anon_kb / 1024.0) + " MiB not file-backed)";
  }
  return out.empty() ? "no page process" : out;
}

// An empty history, then one of 100 long dictations, each in a program of its
// own; afterwards the history holds `entries_after` ordinary ones again.
void Bench::measure_long_history(size_t entries_after) {
  double slowest = 0;                  // the long history's, hidden or shown
  uint64_t empty_kb = 0, long_kb = 0;  // the page process's largest RSS
  for (const size_t count : {size_t{0}, kFullHistory}) {
    const std::string label =
        count == 0 ? "empty history" : std::to_string(count) + " entries of 12 KB";
    seed_history(count, kLongText);
    start_program(false);
    const Figures hidden = probe_widget(kProbeHidden);
    const std::string hidden_memory = page_process_memory();
    const uint64_t hidden_kb = page_process_rss_kb();
    show_window_from_widget(281, test::kHistoryTitle);
    const Figures shown = probe_widget(kProbeShown);
    const std::string shown_memory = page_process_memory();
    const uint64_t largest = std::max(hidden_kb, page_process_rss_kb());
    (count == 0 ? empty_kb : long_kb) = largest;
    if (count > 0) slowest = std::max(hidden.max(), shown.max());
    history_lines_.push_back(
        label + ", History hidden: " + line_of("widget answering the pointer", hidden) +
        "\n    page process: " + hidden_memory + "\n" + label +
        ", History shown: " + line_of("widget answering the pointer", shown) +
        "\n    page process: " + shown_memory + "\n");
    stop_program();
  }
  const double grown = (static_cast<double>(long_kb) - static_cast<double>(empty_kb)) / 1024.0;
  history_lines_.push_back(
      "budgets with the long history: the widget answers within 100 ms (slowest " + fixed(slowest) +
      " ms: " + (slowest <= 100 ? "met" : "missed") +
      "); the page process within 100 MB of its size with an empty history (RSS " + fixed(grown) +
      " MiB more: " + (grown <= 100 ? "met" : "missed") + ")\n");
  seed_history(entries_after);
}

void Bench::measure_idle(const std::string& label) {
  // Long enough for the pages to settle (and hidden views to be throttled).
  std::this_thread::sleep_for(15s);
  const auto before = process_tree_usage(app_->pid());
  std::this_thread::sleep_for(kIdleWindow);
  const auto after = process_tree_usage(app_->pid());
  const double seconds = std::chrono::duration<double>(kIdleWindow).count();
  const double cpu = 100.0 * static_cast<double>(cpu_ticks_between(before, after)) /
                     sysconf(_SC_CLK_TCK) / seconds;
  uint64_t rss = 0, pss = 0, anon = 0;
  std::string each;
  for (const auto& u : after) {
    rss += u.rss_kb;
    pss += u.pss_kb;
    anon += u.anon_kb;
    const double own = 100.0 * static_cast<double>(cpu_ticks_between(before, {u})) /
                       sysconf(_SC_CLK_TCK) / seconds;
    each += "    " + u.name + ": CPU " + fixed(own, 2) + " %, RSS " + fixed(u.rss_kb / 1024.0) +
            " MiB, PSS " + fixed(u.pss_kb / 1024.0) + " MiB (" + fixed(u.anon_kb / 1024.0) +
            " MiB not file-backed)\n";
  }
  idle_lines_.push_back("idle, " + label + ": CPU " + fixed(cpu, 2) + " % of one core over " +
                        fixed(seconds, 0) + " s; memory RSS " + fixed(rss / 1024.0) + " MiB, PSS " +
                        fixed(pss / 1024.0) + " MiB (" + fixed(anon / 1024.0) +
                        " MiB not file-backed) in " + std::to_string(after.size()) +
                        " processes\n" + each);
}

// The moment the text window received the first `event` ("press v") after
// `after`.
std::optional<Clock::time_point> key_after(const fs::path& log, const std::string& event,
                                           Clock::time_point after) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const auto at = Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(0, space))));
    if (at > after && line.substr(space + 1) == event) return at;
  }
  return std::nullopt;
}

std::vector<std::string> Bench::text_changes() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ / "target/changes");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::pair<int64_t, int64_t>> Bench::engine_runs() const {
  std::vector<std::pair<int64_t, int64_t>> runs;
  std::ifstream in(root_ / "engine.log");
  int64_t began, ended;
  while (in >> began >> ended) runs.emplace_back(began, ended);
  return runs;
}

void Bench::measure_dictations() {
  auto target = test::TextWindow::start(desktop_->display(), root_ / "target");
  if (!target) {
    std::cerr << target.error() << "\n";
    std::exit(1);
  }
  target_ = std::move(*target);
  std::string expected;
  for (int i = 0; i < kDictations + 2; ++i) {
    const bool counted = i >= 2;
    const std::string transcript = "Dictation " + std::to_string(i) + ".";
    test::spit(root_ / "transcript", transcript);
    test::wait_until([&] { return microphone_->idle(); }, 5s);
    const size_t runs_before = engine_runs().size();

    const unsigned long widget = widget_window();
    const auto first = probe_->press_hotkey();
    std::optional<Clock::time_point> shown;
    while (!shown && Clock::now() - first < 5s) {
      const auto red = probe_->count_near(widget, kRecordingRed, 40);
      if (red && *red >= 12) {
        shown = Clock::now();
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!shown) {
      std::cerr << "dictation " << i << ": the widget never showed the recording\n";
      std::exit(1);
    }
    if (counted) hotkey_to_recording_.values.push_back(ms(*shown - first));

    std::this_thread::sleep_until(first + kRecording);
    const auto second = probe_->press_hotkey();
    expected += transcript;
    if (!target_->wait_for_text(expected, 10s)) {
      std::cerr << "dictation " << i << ": the text never arrived: " << target_->text() << "\n"
                << joined(app_->own_lines());
      std::exit(1);
    }
    // The change that made the text whole, and the engine's run for it.
    Clock::time_point arrived{};
    for (const auto& line : text_changes()) {
      std::istringstream fields(line);
      int64_t at;
      size_t length;
      fields >> at >> length;
      if (length == expected.size()) {
        arrived = Clock::time_point(std::chrono::nanoseconds(at));
        break;
      }
    }
    test::wait_until([&] { return engine_runs().size() > runs_before; }, 5s);
    const auto runs = engine_runs();
    if (runs.size() != runs_before + 1) {
      std::cerr << "dictation " << i << ": " << runs.size() - runs_before << " engine runs\n";
      continue;
    }
    const auto began = Clock::time_point(std::chrono::nanoseconds(runs.back().first));
    const auto ended = Clock::time_point(std::chrono::nanoseconds(runs.back().second));
    if (counted) {
      engine_run_.values.push_back(ms(ended - began));
      overhead_.values.push_back(ms(arrived - second) - ms(ended - began) - kPasteWaitMs);
      stop_to_engine_.values.push_back(ms(began - second));
      engine_to_text_.values.push_back(ms(arrived - ended) - kPasteWaitMs);
      const auto control = key_after(root_ / "target/key_times", "press Control_L", ended);
      const auto v =
          control ? key_after(root_ / "target/key_times", "press v", *control) : std::nullopt;
      if (control && v) {
        engine_to_control_.values.push_back(ms(*control - ended) - kPasteWaitMs);
        control_to_v_.values.push_back(ms(*v - *control));
        v_to_text_.values.push_back(ms(arrived - *v));
      }
    }
    // The previous clipboard text comes back 1 s after the paste.
    std::this_thread::sleep_for(1500ms);
  }
}

// Clicks the pill's button at x (281 history, 308 settings) and waits for
// the window with the title.
void Bench::show_window_from_widget(int x, const char* title) {
  for (const auto& w : test::windows_titled(desktop_->display(), test::kWidgetTitle)) {
    if (!w.viewable) continue;
    test::run_command("DISPLAY=" + desktop_->display() + " xdotool mousemove " +
                      std::to_string(w.x + x) + " " + std::to_string(w.y + 53) +
                      " sleep 0.3 click 1");
  }
  const bool shown = test::wait_until(
      [&] {
        for (const auto& w : test::windows_titled(desktop_->display(), title)) {
          if (w.viewable) return true;
        }
        return false;
      },
      15s);
  if (!shown) std::cerr << title << " did not open\n";
}

void Bench::show_all_windows() {
  show_window_from_widget(281, test::kHistoryTitle);
  show_window_from_widget(308, test::kSettingsTitle);
}

void Bench::report() const {
  std::cout << "Tellanvoss application benchmark on " << machine() << "\n\n"
            << line_of("start-up to the widget mapped, import check 2 s", startup_slow_import_)
            << "\n"
            << line_of("start-up to the widget mapped, import check 0 s", startup_no_import_)
            << "\n"
            << "  "
            << line_of("start-up to the hotkey line (just before the widget is shown)",
                       startup_to_hotkey_line_)
            << "\n"
            << line_of("hotkey to the recording dot drawn", hotkey_to_recording_) << "\n"
            << line_of("dictation overhead (second hotkey to text, less engine and 120 ms)",
                       overhead_)
            << "\n"
            << "  " << line_of("second hotkey to the engine's start", stop_to_engine_) << "\n"
            << "  " << line_of("engine's end to the text, less 120 ms", engine_to_text_) << "\n"
            << "    " << line_of("engine's end to Control pressed, less 120 ms", engine_to_control_)
            << "\n"
            << "    "
            << line_of("Control pressed to v pressed (libxdo's 12 ms pause)", control_to_v_) << "\n"
            << "    " << line_of("v pressed to the text inserted", v_to_text_) << "\n"
            << "  " << line_of("the stand-in engine's own run", engine_run_) << "\n";
  for (const auto& line : idle_lines_) std::cout << line;
  for (const auto& line : history_lines_) std::cout << line;
}

}  // namespace
}  // namespace tv::bench

// Runs every part, or only those named on the command line (startup,
// history, idle, dictations); "entries=N" starts with N earlier dictations in the history
// instead of a full one.
int main(int argc, char** argv) {
  std::set<std::string> parts;
  size_t entries = tv::bench::kFullHistory;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("entries=", 0) == 0) {
      entries = std::stoul(arg.substr(8));
    } else {
      parts.insert(arg);
    }
  }
  const auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };
  tv::bench::prepare_x11_threads();
  tv::bench::Bench bench;
  if (!bench.set_up(entries)) return 1;
  std::cout << entries << " earlier dictations in the history" << std::endl;
  if (wanted("startup")) {
    std::cout << "start-up ..." << std::endl;
    bench.measure_startup();
  }
  if (wanted("history")) {
    std::cout << "a long history ..." << std::endl;
    bench.measure_long_history(entries);
  }
  bench.start_program();
  if (wanted("idle")) {
    std::cout << "idle after start-up ..." << std::endl;
    bench.measure_idle("widget shown, settings and history loaded hidden");
  }
  if (wanted("dictations")) {
    std::cout << "dictations ..." << std::endl;
    bench.measure_dictations();
  }
  if (wanted("idle")) {
    bench.show_all_windows();
    std::cout << "idle with every window shown ..." << std::endl;
    bench.measure_idle("widget, settings and history windows shown, history polling");
  }
  std::cout << "\n";
  bench.report();
  return 0;
}
