// The settings page in the real program: WebKitGTK under Xvfb with openbox,
// the program's commands on a core with the real engine discovery and setup
// job (stand-in interpreter and network), the X11 global shortcut, the real
// autostart entry and setup lock, and input through X.
#include <gtest/gtest.h>

#include "lib/autostart.h"
#include "support/program_fixture.h"
#include "support/shell_harness.h"

namespace tv::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOkColour = 0x43d17e;
constexpr uint32_t kWarnColour = 0xffb02e;

class PagesSettingsTest : public ProgramTest {
 protected:
  fs::path settings_file() const { return home() / ".config/tellanvoss/settings.json"; }

  // The file's record as compact JSON in its own key order.
  std::string settings_record() {
    return ordered_json::parse(slurp(settings_file()), nullptr, false).dump();
  }

  // Replaces the shortcut field's text by typing into it through X (its
  // old text selected first, as a triple click would).
  // xdotool types "<" and ">" with a shift it presses and releases around
  // each key; on a loaded machine a key can arrive without its shift, so a
  // garbled field is typed again (up to three times).
  void type_shortcut(const std::string& typed) {
    click("settings", "#shortcut");
    bool typed_in = false;
    for (int attempt = 0; attempt < 3 && !typed_in; ++attempt) {
      js("settings", "document.getElementById('shortcut').select();");
      const auto r = run_command("DISPLAY=" + harness->display() + " xdotool type --delay 40 -- '" +
                                 typed + "'");
      ASSERT_EQ(r.exit_code, 0) << r.output;
      typed_in = harness->wait_js("settings", "return document.getElementById('shortcut').value;",
                                  json(typed).dump(), 5s);
    }
    ASSERT_TRUE(typed_in) << "the field never held " << typed;
  }

  // Clicks Save and waits for the note that the answer writes.
  void save_and_wait() {
    ASSERT_EQ(text("settings", "#note"), "");
    click("settings", "#save");
    ASSERT_TRUE(harness->wait_js(
        "settings", "return document.getElementById('note').textContent !== '';", "true", 15s));
    EXPECT_EQ(js("settings", "return document.getElementById('save').disabled;"), false);
  }

  void clear_note() { js("settings", "document.getElementById('note').textContent = '';"); }

  // Shows the settings window with a click on the widget's ⚙ (or by running
  // `how`), then waits until the page has drawn itself again from the
  // settings it reads at every showing.
  void show_settings(const std::function<void()>& how = {}) {
    const std::string field = "const e = document.getElementById('shortcut');";
    ASSERT_TRUE(harness->wait_js("settings", field + "return e !== null;", "true"));
    js("settings", field + "e.dataset.drawnBefore = '';");
    if (how) {
      how();
      ASSERT_TRUE(harness->wait_js("settings", "return document.visibilityState;", "\"visible\""));
    } else {
      open_from_widget("settings");
    }
    ASSERT_TRUE(harness->wait_js(
        "settings", field + "return e !== null && e.dataset.drawnBefore === undefined;", "true"));
  }

  // The note's text, class and colour.
  json note() {
    return js("settings",
              "const n = document.getElementById('note');"
              "return [n.textContent, n.className, getComputedStyle(n).color];");
  }

  // The engine panel's box: its first line, its hint, and the setup button's
  // text ("<none>" without one).
  json panel() {
    return js("settings", R"(
      const box = document.querySelector('#engine-panel .status');
      const setup = document.getElementById('setup');
      return [box.children[0].textContent, box.querySelector('.hint').textContent,
              setup ? setup.textContent : '<none>'];)");
  }
};

TEST_F(PagesSettingsTest, SaveRewritesTheFileAndMovesTheWidget) {
  write_settings(R"({"shortcut": "<Control>space", "autoPaste": true, "pasteCombo": "ctrl-v",
                     "restoreClipboard": true, "widgetCorner": "bottom-right", "widgetMargin": 30,
                     "model": "base.en", "port": 7555})");
  start();
  EXPECT_TRUE(harness->pump_until(
      [&] {
        return on_screen("widget") == std::pair{1280 - 340 - 30, 800 - 84 - 30};
      },
      5s));
  show_settings();

  // What the page shows of the live settings and session.
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), "<Control>space");
  EXPECT_EQ(text("settings", ".row .hint"),
            "GNOME notation, e.g. <Control>space — applies instantly");
  EXPECT_EQ(js("settings", "return document.querySelectorAll('#root > .status')[0].textContent;"),
            "Session: X11/Windows (native hotkey)Control endpoint: http://127.0.0.1:7555/toggle");
  EXPECT_EQ(text("settings", ".banner-warn"), "<none>");

  type_shortcut("  <Control><Alt>d ");
  click("settings", "#autoPaste");
  // The click reaches the page through X and the web process: wait for it.
  EXPECT_TRUE(harness->wait_js("settings", "return document.getElementById('autoPaste').checked;",
                               "false"));
  // Choice lists open a menu of their own; pick the values in the page.
  js("settings",
     "document.getElementById('pasteCombo').value = 'ctrl-shift-v';"
     "document.getElementById('widgetCorner').value = 'top-left';");
  save_and_wait();
  EXPECT_EQ(note(), json({"saved ✓", "ok", rgb(kOkColour)}));

  // The three keys the page does not edit pass through; the shortcut is
  // stored trimmed.
  EXPECT_EQ(settings_record(),
            R"({"shortcut":"<Control><Alt>d","autoPaste":false,"pasteCombo":"ctrl-shift-v",)"
            R"("restoreClipboard":true,"widgetCorner":"top-left","widgetMargin":30,)"
            R"("model":"base.en","port":7555})");
  EXPECT_TRUE(harness->pump_until(
      [&] {
        return on_screen("widget") == std::pair{30, 30};
      },
      5s))
      << on_screen("widget").first << "," << on_screen("widget").second;
  EXPECT_EQ(settings_snapshot(*core).shortcut, "<Control><Alt>d");

  // The grab moved with it: another X client can take the old combination
  // now, and not the new one.
  GlobalShortcuts other(nullptr);
  EXPECT_TRUE(other.register_shortcut("Control+Space").ok());
  EXPECT_FALSE(other.register_shortcut("Control+Alt+D").ok());

  // Under the pointer Save lightens; History keeps its own colours, and
  // opens the history window.
  EXPECT_EQ(style("settings", "#save", "background-color"), rgb(0xab82ff));
  hover("settings", "#history");
  EXPECT_EQ(style("settings", "#save", "background-color"), rgb(0x9b6dff));
  EXPECT_EQ(style("settings", "#history", "background-color"), rgb(0x251f33));
  EXPECT_EQ(style("settings", "#history", "color"), rgb(0xcfc6de));
  click("settings", "#history");
  EXPECT_TRUE(harness->wait_js("history", "return document.visibilityState;", "\"visible\""));
}

TEST_F(PagesSettingsTest, AShortcutThatCannotBeTakenLeavesTheOneInForce) {
  start();
  show_settings();

  // Refused before anything is bound: the native message shows as text.
  type_shortcut("<Control");
  save_and_wait();
  EXPECT_EQ(note(), json({"Unbalanced angle brackets in '<Control'. Modifiers look like "
                          "<Control><Shift>.",
                          "warn", rgb(kWarnColour)}));
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), "<Control>space");
  EXPECT_FALSE(fs::exists(settings_file()));

  // Held by another X client: saved with the shortcut that stays in force.
  GlobalShortcuts other(nullptr);
  ASSERT_TRUE(other.register_shortcut("Control+Alt+K").ok());
  clear_note();
  type_shortcut("<Control><Alt>k");
  save_and_wait();
  const json n = note();
  EXPECT_EQ(n[0].get<std::string>().rfind("Control+Alt+K could not be registered — another "
                                          "application already has it. Kept Control+Space. (",
                                          0),
            0u)
      << n;
  EXPECT_EQ(n[1], "warn");
  EXPECT_EQ(n[2], rgb(kWarnColour));
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), "<Control>space");
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["shortcut"], "<Control>space");
  // Control+Space is still ours.
  EXPECT_FALSE(other.register_shortcut("Control+Space").ok());
}

TEST_F(PagesSettingsTest, AStoredShortcutRoundTripsThroughABlankField) {
  const std::string stored = "<Control>a\"b&<c";
  write_settings(json{{"shortcut", stored}}.dump());
  start();
  show_settings();
  // Shown exactly as stored, quote and markup characters included.
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), stored);

  // A blank field saves the drawn shortcut, and the field shows it again.
  type_shortcut("   ");
  save_and_wait();
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), stored);
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["shortcut"], stored);
  // It names no key X knows: saved, but not bound.
  EXPECT_EQ(note()[1], "warn");
}

TEST_F(PagesSettingsTest, TheAutostartCheckboxWritesAndRemovesTheEntry) {
  start();
  show_settings();
  const fs::path entry = home() / ".config/autostart/tellanvoss.desktop";
  ASSERT_EQ(autostart_entry_path(), entry);
  EXPECT_EQ(js("settings", "return document.getElementById('autostart').checked;"), false);

  click("settings", "#autostart");
  ASSERT_TRUE(wait_text("settings", "#note", "will start with the computer"));
  EXPECT_EQ(note(), json({"will start with the computer", "ok", rgb(kOkColour)}));
  EXPECT_EQ(js("settings", "return document.getElementById('autostart').checked;"), true);
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(slurp(entry).rfind("[Desktop Entry]\n", 0), 0u) << slurp(entry);

  click("settings", "#autostart");
  ASSERT_TRUE(wait_text("settings", "#note", "will not start automatically"));
  EXPECT_EQ(js("settings", "return document.getElementById('autostart').checked;"), false);
  EXPECT_FALSE(fs::exists(entry));

  // The directory cannot be made: the checkbox goes back and says why.
  fs::remove_all(home() / ".config/autostart");
  spit(home() / ".config/autostart", "a file in the way");
  click("settings", "#autostart");
  ASSERT_TRUE(harness->wait_js("settings", "return document.getElementById('note').className;",
                               "\"warn\""));
  const json n = note();
  EXPECT_NE(n[0].get<std::string>().find("(os error 20)"), std::string::npos) << n;
  EXPECT_EQ(n[2], rgb(kWarnColour));
  EXPECT_EQ(js("settings", "return document.getElementById('autostart').checked;"), false);
}

TEST_F(PagesSettingsTest, SetupWhileAnotherProcessHoldsTheLock) {
  start();
  show_settings();
  ASSERT_EQ(text("settings", "#setup"), "Set up now");

  BackgroundProcess holder;
  fs::create_directories(setup_lock_path().parent_path());
  auto locked = hold_file_lock(setup_lock_path(), holder);
  ASSERT_TRUE(locked) << locked.error();

  click("settings", "#setup");
  ASSERT_TRUE(wait_text("settings", "#note", "another setup is already running"));
  EXPECT_EQ(note(), json({"another setup is already running", "warn", rgb(kWarnColour)}));
  EXPECT_EQ(text("settings", "#setup"), "Set up now");
  EXPECT_EQ(js("settings", "return document.getElementById('setup').disabled;"), false);
  EXPECT_EQ(snapshot_setup_state(*core), SetupStatus{});
  EXPECT_TRUE(fs::exists(setup_lock_path()));
  holder.stop();
  fs::remove(setup_lock_path());
}

TEST_F(PagesSettingsTest, SaveAfterSaveKeepsTheShortcutAndHandEditsSurvive) {
  write_settings(R"({"widgetMargin": 30, "model": "base.en", "port": 7555})");
  start();
  // Edited by hand after start-up, before the window is first shown.
  write_settings(R"({"widgetMargin": 44, "model": "base.en", "port": 7555})");
  show_settings();
  type_shortcut("<Control><Alt>d");
  save_and_wait();
  EXPECT_EQ(note(), json({"saved ✓", "ok", rgb(kOkColour)}));
  EXPECT_EQ(settings_record(),
            R"({"shortcut":"<Control><Alt>d","autoPaste":true,"pasteCombo":"ctrl-v",)"
            R"("restoreClipboard":true,"widgetCorner":"bottom-right","widgetMargin":44,)"
            R"("model":"base.en","port":7555})");
  EXPECT_TRUE(harness->pump_until(
      [&] {
        return on_screen("widget") == std::pair{1280 - 340 - 44, 800 - 84 - 44};
      },
      5s));

  // Saved again with the field blank: the shortcut just saved stays.
  clear_note();
  type_shortcut("   ");
  save_and_wait();
  EXPECT_EQ(note(), json({"saved ✓", "ok", rgb(kOkColour)}));
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), "<Control><Alt>d");
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["shortcut"], "<Control><Alt>d");
  GlobalShortcuts other(nullptr);
  EXPECT_FALSE(other.register_shortcut("Control+Alt+D").ok());
  EXPECT_TRUE(other.register_shortcut("Control+Space").ok());

  // Hidden between uses, edited by hand, shown again: the page reads the
  // file, and the next Save keeps the edit and applies it.
  ASSERT_TRUE(harness->app().hide("settings"));
  ASSERT_TRUE(harness->wait_js("settings", "return document.visibilityState;", "\"hidden\""));
  ordered_json edited = ordered_json::parse(slurp(settings_file()));
  edited["widgetMargin"] = 12;
  edited["model"] = "tiny.en";
  spit(settings_file(), edited.dump(2));
  show_settings();
  EXPECT_EQ(text("settings", "#note"), "");
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), "<Control><Alt>d");
  save_and_wait();
  EXPECT_EQ(settings_record(),
            R"({"shortcut":"<Control><Alt>d","autoPaste":true,"pasteCombo":"ctrl-v",)"
            R"("restoreClipboard":true,"widgetCorner":"bottom-right","widgetMargin":12,)"
            R"("model":"tiny.en","port":7555})");
  EXPECT_EQ(settings_snapshot(*core).model, "tiny.en");
  EXPECT_TRUE(harness->pump_until(
      [&] {
        return on_screen("widget") == std::pair{1280 - 340 - 12, 800 - 84 - 12};
      },
      5s));

  // Minimised and restored: read again, and what was typed but not saved
  // is still there.
  type_shortcut("<Super>k");
  const std::string xid = std::to_string(harness->xid("settings"));
  const std::string minimised = run_on_display(harness->display(), "xdotool windowminimize " + xid);
  ASSERT_TRUE(harness->wait_js("settings", "return document.visibilityState;", "\"hidden\""))
      << minimised;
  show_settings([&] { run_on_display(harness->display(), "xdotool windowactivate " + xid); });
  EXPECT_EQ(js("settings", "return document.getElementById('shortcut').value;"), "<Super>k");
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["shortcut"], "<Control><Alt>d");
}

// The engine panel as the program finds the engine at start.
struct EngineCase {
  const char* name;
  bool interpreter;
  bool model;
  const char* first_line;
  const char* hint;  // "{python}" stands for the interpreter's path
  const char* button;
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class PagesEnginePanelTest : public PagesSettingsTest,
                             public ::testing::WithParamInterface<EngineCase> {};

TEST_P(PagesEnginePanelTest, ShowsWhatTheProgramFound) {
  const EngineCase& c = GetParam();
  std::string python;
  if (c.interpreter) python = write_engine_python().string();
  if (c.model) cache_model("small.en");
  start();
  show_settings();
  std::string hint = c.hint;
  if (const auto at = hint.find("{python}"); at != std::string::npos) {
    hint.replace(at, 8, python);
  }
  EXPECT_EQ(panel(), json({c.first_line, hint, c.button}));
  auto shot = harness->snapshot("settings", std::string("settings-engine-") + c.name, 15s,
                                WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->pixel(3, 3), (std::array<uint8_t, 4>{0x14, 0x11, 0x1c, 255}));
  // The text field and the two choice lists in the page's own colour, not
  // the toolkit's: a point inside each, left of its text.
  const json inside = js("settings", R"(
    return ['shortcut', 'pasteCombo', 'widgetCorner'].map((id) => {
      const b = document.getElementById(id).getBoundingClientRect();
      return [id, Math.round(b.left + 4), Math.round(b.top + b.height / 2)];
    });)");
  ASSERT_EQ(inside.size(), 3u);
  for (const auto& at : inside) {
    const auto p = shot->pixel(at[1].get<int>(), at[2].get<int>());
    EXPECT_EQ(p, (std::array<uint8_t, 4>{0x22, 0x1d, 0x2e, 255}))
        << at[0] << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AtStart, PagesEnginePanelTest,
    ::testing::Values(
        EngineCase{"nothing", false, false, "Speech engine: ⚠ not ready",
                   "The speech engine is not installed yet — nothing can be transcribed until it "
                   "is.",
                   "Set up now"},
        EngineCase{"interpreter", true, false, "Speech engine: ⚠ not ready",
                   "The 'small.en' model has not been downloaded yet.", "Set up now"},
        EngineCase{"ready", true, true,
                   "Engine: faster-whisper (small.en) — ready, and offline from here on",
                   "{python}", "<none>"}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); });

// Lets a stand-in download go on when the test ends, however it ends.
struct Gate {
  fs::path open;
  ~Gate() { spit(open, ""); }
};

TEST_F(PagesSettingsTest, ASetupFollowedWhileHiddenAndWhileShown) {
  // The network: downloads fail, at once or once the gate opens.
  const fs::path wait = root() / "downloads-wait";
  Gate gate{root() / "downloads-go-on"};
  standin("curl", "if [ -e '" + wait.string() + "' ]; then while [ ! -e '" + gate.open.string() +
                      "' ]; do sleep 0.05; done; fi\n"
                      "echo 'curl: (6) Could not resolve host: github.com' >&2\nexit 6");
  start();

  // A setup as start-up begins it, while the settings window is hidden.
  ASSERT_TRUE(start_setup_job(core));
  ASSERT_TRUE(
      harness->pump_until([&] { return snapshot_setup_state(*core).step == "failed"; }, 20s));
  ASSERT_TRUE(harness->pump_until([&] { return !fs::exists(setup_lock_path()); }, 5s));
  const std::string error = snapshot_setup_state(*core).error.value_or("");
  ASSERT_NE(error.find("Could not resolve host"), std::string::npos) << error;
  harness->pump_for(1500ms);

  // Shown later, it is already current.
  show_settings();
  EXPECT_EQ(panel(),
            json({"Speech engine: ⚠ not ready", "Setup did not finish: " + error, "Retry setup"}));
  auto failed = harness->snapshot("settings", "settings-engine-error", 15s,
                                  WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT);
  ASSERT_TRUE(failed) << failed.error();

  // Retried from the page: the panel follows the job's steps.
  spit(wait, "");
  click("settings", "#setup");
  ASSERT_TRUE(wait_text("settings", "#note", "setting up…"));
  EXPECT_EQ(note(), json({"setting up…", "ok", rgb(kOkColour)}));
  ASSERT_TRUE(harness->pump_until(
      [&] {
        return panel() ==
               json({"Speech engine: setting up — downloading the package manager (~20 MB)",
                     "A one-time download of about 600 MB: a private Python, the speech "
                     "libraries and the model. You can leave this window; it carries on "
                     "in the background.",
                     "<none>"});
      },
      10s))
      << panel();
  auto running = harness->snapshot("settings", "settings-engine-running", 15s,
                                   WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT);
  ASSERT_TRUE(running) << running.error();

  // Its end reloads the page whole: the failure again, and the note gone.
  spit(gate.open, "");
  ASSERT_TRUE(harness->pump_until(
      [&] {
        return panel() == json({"Speech engine: ⚠ not ready", "Setup did not finish: " + error,
                                "Retry setup"});
      },
      20s))
      << panel();
  EXPECT_TRUE(wait_text("settings", "#note", ""));
  EXPECT_EQ(js("settings", "return document.getElementById('setup').disabled;"), false);
}

}  // namespace
}  // namespace tv::test
