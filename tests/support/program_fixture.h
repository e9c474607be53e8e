// The program assembled as its start-up assembles it, for tests of the real
// pages: the real configuration's windows under Xvfb with openbox, the
// program's command dispatcher, a core with the real engine, capture and
// delivery services on the test's own HOME (registered in the application's
// registry), the X11 global-shortcut facility bound to the settings'
// shortcut, and the widget shown in its corner.
//
// What the machine cannot have is replaced before start(): the speech
// engine's interpreter by write_engine_python() (the stand-in faster_whisper
// package), the microphone by use_file_microphone(), the network by stand-in
// programs on PATH.
//
// Helpers find page elements by CSS selector and click them with xdotool, so
// that a click goes through X, the window manager and WebKit's own hit test.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>

#include "core/core.h"
#include "core/history_actions.h"
#include "core/setup_job.h"
#include "lib/commands.h"
#include "lib/hotkey.h"
#include "lib/placement.h"
#include "platform/x11_shortcut.h"
#include "settings/settings.h"
#include "support/engine_fixtures.h"
#include "support/services.h"
#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {

class ProgramTest : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    rt = std::make_unique<Runtime>(4, 16);
  }

  void TearDown() override {
    // A setup job runs on a thread of its own and reaches the application
    // through the core: it must have ended before the application goes.
    if (core) {
      wait_until([&] { return !snapshot_setup_state(*core).running; }, 30s);
      wait_until([&] { return !std::filesystem::exists(setup_lock_path()); }, 10s);
    }
    harness.reset();
    core.reset();
    rt->stop();
    rt.reset();
    IsolatedTest::TearDown();
  }

  // Builds the application and the core from settings.json, binds the
  // hotkey, waits for the three pages and shows the widget in its corner.
  void start() {
    auto options = ShellHarness::real_options();
    options.commands = dispatch_command;
    options.runtime = rt.get();
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    shell::App& app = harness->app();
    // The application's registry owns the core; the core reaches the
    // application without owning it.
    std::shared_ptr<AppHandle> handle(std::shared_ptr<void>(), &app);
    const Settings settings = load_settings();
    core = make_core(*rt, handle, settings);
    ASSERT_TRUE(app.registry().manage(core));
    std::weak_ptr<Core> weak = core;
    auto shortcuts =
        std::make_shared<GlobalShortcuts>([weak](const std::string& shortcut, KeyState state) {
          if (auto c = weak.lock()) on_hotkey(c, shortcut, state);
        });
    ASSERT_TRUE(app.registry().manage(shortcuts));
    bind_hotkey_at_startup(settings, *shortcuts);
    auto loaded = harness->wait_all_loaded();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(harness->pump_until(
        [&] {
          return harness->gtk().subscriptions("widget", "tv-state") == 1 &&
                 harness->gtk().subscriptions("widget", "tv-setup") == 1 &&
                 harness->gtk().subscriptions("settings", "tv-setup") == 1;
        },
        10s));
    ASSERT_TRUE(app.show("widget"));
    harness->pump_for(200ms);
    place_widget_window(app, settings.widgetMargin, settings.widgetCorner);
    ASSERT_TRUE(harness->wait_js("widget", "return document.visibilityState;", "\"visible\""));
  }

  // The stand-in engine where the program's own environment keeps its
  // interpreter (found without TELLANVOSS_PY). `extra` runs first in the
  // wrapper, e.g. to pick a failure from a flag file.
  std::filesystem::path write_engine_python(const std::string& extra = "") {
    const std::filesystem::path python = home() / ".local/share/tellanvoss-stt/bin/python";
    std::filesystem::create_directories(python.parent_path());
    spit(python, "#!/bin/sh\n" + extra + "PYTHONPATH='" + standin_python_dir().string() +
                     "'\nexport PYTHONPATH\nexec /usr/bin/python3 \"$@\"\n");
    std::filesystem::permissions(python, static_cast<std::filesystem::perms>(0755));
    return python;
  }
  // Puts a snapshot of the model into the model cache.
  void cache_model(const std::string& model) {
    std::filesystem::create_directories(home() / ".cache/huggingface/hub" /
                                        ("models--Systran--faster-whisper-" + model) /
                                        "snapshots/0123abcd");
  }
  // settings.json with the given text, before start().
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(home() / ".config/tellanvoss");
    spit(home() / ".config/tellanvoss/settings.json", text);
  }

  // ---- Pages ----

  // The value of a JavaScript body in the window's page (see eval_json).
  json js(std::string_view label, const std::string& body) {
    auto r = harness->eval_json(label, body);
    EXPECT_TRUE(r) << label << ": " << r.error() << "\n" << body;
    return r ? *r : json();
  }
  // The text of the first element the selector finds, or "<none>".
  std::string text(std::string_view label, const std::string& selector) {
    const json v = js(label, "const e = document.querySelector(" + json(selector).dump() +
                                 "); return e ? e.textContent : '<none>';");
    return v.is_string() ? v.get<std::string>() : "<not a text>";
  }
  bool wait_text(std::string_view label, const std::string& selector, const std::string& expected,
                 std::chrono::milliseconds limit = 10s) {
    return harness->wait_js(label,
                            "const e = document.querySelector(" + json(selector).dump() +
                                "); return e ? e.textContent : '<none>';",
                            json(expected).dump(), limit);
  }
  // One computed style property of the first element the selector finds.
  std::string style(std::string_view label, const std::string& selector,
                    const std::string& property) {
    const json v = js(label, "const e = document.querySelector(" + json(selector).dump() +
                                 "); return e ? getComputedStyle(e).getPropertyValue(" +
                                 json(property).dump() + ") : '<none>';");
    return v.is_string() ? v.get<std::string>() : "<not a text>";
  }
  // The middle of the first element the selector finds, in window
  // pixels (scrolled into view first); {-1, -1} when there is none.
  std::pair<int, int> middle_of(std::string_view label, const std::string& selector) {
    const json at = js(label, "const e = document.querySelector(" + json(selector).dump() +
                                  "); if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                                  "const b = e.getBoundingClientRect();"
                                  "return [Math.round(b.left + b.width / 2),"
                                  "        Math.round(b.top + b.height / 2)];");
    if (!at.is_array()) return {-1, -1};
    return {at[0].get<int>(), at[1].get<int>()};
  }
  // Clicks the middle of the first element the selector finds, through X.
  void click(std::string_view label, const std::string& selector) {
    const auto [x, y] = middle_of(label, selector);
    ASSERT_GE(x, 0) << "no " << selector << " in " << label;
    ASSERT_TRUE(harness->click(label, x, y));
  }
  // Moves the pointer over it.
  void hover(std::string_view label, const std::string& selector) {
    const auto [x, y] = middle_of(label, selector);
    ASSERT_GE(x, 0) << "no " << selector << " in " << label;
    const auto r = run_command("DISPLAY=" + harness->display() + " xdotool mousemove --window " +
                               std::to_string(harness->xid(label)) + " " + std::to_string(x) + " " +
                               std::to_string(y));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    harness->pump_for(200ms);
  }
  // Sends keys to the window that has the focus (xdotool key arguments).
  void key(const std::string& keys) {
    const auto r = run_command("DISPLAY=" + harness->display() + " xdotool key " + keys);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    harness->pump_for(100ms);
  }

  // Clicks the widget's ☰ (history) or ⚙ (settings) and waits until the
  // window shows its page.
  void open_from_widget(const std::string& window) {
    click("widget", "#pill .gear[data-open=\"" + window + "\"]");
    ASSERT_TRUE(harness->wait_js(window, "return document.visibilityState;", "\"visible\""))
        << window << " did not show";
  }

  // Where X puts the window's top-left corner, read back with xwininfo.
  std::pair<int, int> on_screen(std::string_view label) {
    const std::string out =
        run_on_display(harness->display(), "xwininfo -id " + std::to_string(harness->xid(label)));
    std::smatch x, y;
    static const std::regex ax("Absolute upper-left X: +(-?[0-9]+)");
    static const std::regex ay("Absolute upper-left Y: +(-?[0-9]+)");
    if (!std::regex_search(out, x, ax) || !std::regex_search(out, y, ay)) return {-99999, -99999};
    return {std::stoi(x[1]), std::stoi(y[1])};
  }

  std::unique_ptr<Runtime> rt;
  std::unique_ptr<ShellHarness> harness;
  CorePtr core;
};

// CSS colours as getComputedStyle gives them.
inline std::string rgb(uint32_t hex) {
  return "rgb(" + std::to_string(hex >> 16) + ", " + std::to_string((hex >> 8) & 0xff) + ", " +
         std::to_string(hex & 0xff) + ")";
}

}  // namespace tv::test
