// The settings command: the shortcut check, and a save through the page
// command with the real hotkey paths: X11 grabs on Xvfb (another X client
// holding keys), the GNOME keybinding through the real gsettings with the
// keyfile backend, and a Wayland session outside GNOME.
#include "lib/settings_command.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "lib/hotkey.h"
#include "platform/x11_shortcut.h"
#include "support/standin_app.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case pairs a raw text with the expected message, nullopt meaning accepted. A text can break
// several rules at once, so the cases pin which check answers first: "<Control" also lacks a key,
// yet the brackets are reported. The texts are trimmed before they are judged or quoted, so "
// space " is reported as 'space', and a no-break space counts as blank.
TEST(ValidateShortcut, MessagesInOrderOfTheChecks) {
  const std::string required = "A shortcut is required \u2014 for example <Control>space.";
  const auto unbalanced = [](const std::string& s) {
    return "Unbalanced angle brackets in '" + s + "'. Modifiers look like <Control><Shift>.";
  };
  const auto no_key = [](const std::string& s) {
    return "'" + s + "' has modifiers but no key. Add one, e.g. <Control>space.";
  };
  const auto no_modifier = [](const std::string& s) {
    return "'" + s +
           "' has no modifier. A bare key would be captured from every application you type in.";
  };
  const auto not_modifier = [](const std::string& token) {
    return "'" + token + "' is not a modifier. Use Control, Shift, Alt or Super.";
  };
  const struct {
    std::string text;
    std::optional<std::string> message;
  } cases[] = {
      {"", required},
      {" \t\n\u00a0", required},
      {"<Control", unbalanced("<Control")},
      {"<Control>>space", unbalanced("<Control>>space")},
      {" space ", no_modifier("space")},
      {"<Control>", no_key("<Control>")},
      {"<Control> <Shift>  ", no_key("<Control> <Shift>")},
      {"<Foo>", no_key("<Foo>")},  // the key is checked before the names
      {"<Ctl>space", not_modifier("ctl")},
      {"<Control><HYPER>k", not_modifier("hyper")},
      {"<\u00c4lt>a", not_modifier("\u00e4lt")},
      {"<>a", not_modifier("")},
      {"<SUPER>a", std::nullopt},
      {"<Primary>a", std::nullopt},
      {"<ctrl><alt><meta><shift><super><control>F4", std::nullopt},
      {"x<Control>a", std::nullopt},
      {"  <Control>space\t", std::nullopt},
      {"<Control> space", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_shortcut(c.text), c.message) << c.text;
}

// The new settings as the page sends them: the defaults with changes.
json new_settings(const std::function<void(Settings&)>& change) {
  Settings s = default_settings();
  change(s);
  // Dumping and parsing again turns the settings into plain JSON values, so the command receives
  // what would arrive over the wire and not an object built in memory.
  return json{{"newSettings", json::parse(dump_json(settings_to_json(s)))}};
}

// Builds the whole answer, so that one comparison also catches a missing, extra or misspelt field.
json reply(const std::string& note, bool hotkey_ok, bool ok, const std::string& shortcut) {
  return json{{"hotkeyNote", note}, {"hotkeyOk", hotkey_ok}, {"ok", ok}, {"shortcut", shortcut}};
}

class SettingsCommandTest : public test::StandinAppTest {
 protected:
  // The reply of a set_settings call that must be answered with a result.
  json save(const json& args) {
    // A refused shortcut still comes back as a result, with "ok" false inside it. A rejected call
    // carries plain error text instead, so it is not parsed and a null json is returned, which
    // then fails the caller's comparison. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    const auto answer = call("set_settings", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? json::parse(answer.text) : json();
  }
  LoadedSettings file() { return load_settings_with_state(); }
  // The file, when there is one, holds exactly the live settings.
  void expect_file_is_live() {
    // A missing or rejected file loads as the defaults, which may well equal the live settings.
    // The state is therefore checked before the values are compared.
    const LoadedSettings on_disk = file();
    ASSERT_EQ(on_disk.state, FileState::Parsed);
    EXPECT_EQ(on_disk.settings, settings_snapshot(*core));
  }
};

// Runs two X clients against a private server: `ours` is handed to the application under test,
// while `other` plays a different program competing for keys. Each counts its own presses, so a
// test can tell which client a key reached.
class X11SettingsTest : public SettingsCommandTest {
 protected:
  void SetUp() override {
    SettingsCommandTest::SetUp();
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb = std::move(*x);
    // DISPLAY is set before either client is made, so that both meet on this server and not on the
    // display the tests were started from.
    test::set_env("DISPLAY", xvfb->display());
    ours = std::make_shared<GlobalShortcuts>(counter(our_presses));
    ASSERT_TRUE(shell_app->registry().manage(ours));
    // As at start-up: the shortcut in force is registered.
    ASSERT_TRUE(ours->register_shortcut("Control+Space").ok());
    other = std::make_unique<GlobalShortcuts>(counter(other_presses));
  }
  // The clients go before the server they are connected to. `ours` is shared with the
  // application's registry, so resetting it here ends the object only because shell_app was reset
  // first.
  void TearDown() override {
    other.reset();
    shell_app.reset();  // the registry lets go of our facility
    ours.reset();
    xvfb.reset();
    SettingsCommandTest::TearDown();
  }

  using Presses = std::map<std::string, int>;
  // The handler keeps references to this fixture's lock and to the map, so both must outlive the
  // client it is given to. Releases are ignored, which makes one keystroke count as one.
  ShortcutHandler counter(Presses& presses) {
    return [this, &presses](const std::string& shortcut, KeyState state) {
      std::lock_guard hold(presses_lock);
      if (state == KeyState::Pressed) ++presses[shortcut];
    };
  }
  // operator[] adds a zero entry for a shortcut that was never pressed, which is why the map is
  // taken by non-const reference.
  int presses(Presses& of, const std::string& shortcut) {
    std::lock_guard hold(presses_lock);
    return of[shortcut];
  }
  void key(const std::string& keys) {
    const auto r = test::run_command("xdotool key " + keys);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Whether some client other than a fresh one holds the shortcut.
  bool grabbed(const std::string& shortcut) {
    // X grants a key combination to one client at a time, so registering from a new client fails
    // while another holds it. The null handler is enough because no key is sent while the probe
    // lives.
    GlobalShortcuts probe(nullptr);
    return !probe.register_shortcut(shortcut).ok();
  }

  std::unique_ptr<test::Xvfb> xvfb;
  std::shared_ptr<GlobalShortcuts> ours;
  std::unique_ptr<GlobalShortcuts> other;
  // Members are destroyed in reverse order, so the lock and the maps would go before the clients
  // whose handlers use them. TearDown avoids this by resetting the clients explicitly.
  std::mutex presses_lock;
  Presses our_presses, other_presses;
};

// The key is taken by the other client before the save, so binding it must fail. That failure does
// not fail the save: "ok" stays true, "hotkeyOk" turns false, and the fields other than the
// shortcut are stored.
TEST_F(X11SettingsTest, AShortcutHeldByAnotherClientKeepsTheCurrentOne) {
  ASSERT_TRUE(other->register_shortcut("Control+Alt+K").ok());
  const json answer = save(new_settings([](Settings& s) {
    s.shortcut = "<Control><Alt>k";
    s.port = 8000;
    s.widgetCorner = WidgetCorner::TopLeft;
    s.autoPaste = false;
  }));
  EXPECT_EQ(answer, reply("Control+Alt+K could not be registered \u2014 another application already "
                          "has it. Kept Control+Space. (\"Control+Alt+K\" is already grabbed by "
                          "another X client)",
                          false, true, "<Control>space"));
  // Saved with the shortcut in force and the other new values.
  EXPECT_EQ(file().settings.shortcut, "<Control>space");
  EXPECT_EQ(file().settings.port, 8000);
  EXPECT_FALSE(file().settings.autoPaste);
  expect_file_is_live();
  // The move follows from the new corner: top left with the default margin of 24 gives x = 24 and
  // y = 24.
  EXPECT_EQ(shell_app->take_widget_move(), std::pair(24, 24));

  key("ctrl+space");
  key("ctrl+alt+k");
  // Both expected presses are awaited before the zero is checked below. Checked straight after
  // sending the keys, a zero could merely mean that nothing had been delivered yet.
  ASSERT_TRUE(test::wait_until([&] { return presses(other_presses, "Control+Alt+K") == 1; }, 3s));
  ASSERT_TRUE(test::wait_until([&] { return presses(our_presses, "Control+Space") == 1; }, 3s));
  EXPECT_EQ(presses(our_presses, "Control+Alt+K"), 0);
}

TEST_F(X11SettingsTest, TheShortcutIsTrimmedOnceForCheckBindAndSave) {
  // The tab and the spaces must be gone in the reply, in the file and in the bound key alike. If
  // one of them used the raw text, the three would disagree.
  const json answer = save(new_settings([](Settings& s) { s.shortcut = "\t<Control><Alt>j  "; }));
  EXPECT_EQ(answer, reply("", true, true, "<Control><Alt>j"));
  EXPECT_EQ(file().settings.shortcut, "<Control><Alt>j");
  expect_file_is_live();
  // The old grab is gone, the new one is ours.
  EXPECT_FALSE(grabbed("Control+Space"));
  key("ctrl+alt+j");
  ASSERT_TRUE(test::wait_until([&] { return presses(our_presses, "Control+Alt+J") == 1; }, 3s));

  // The same shortcut again (spaces aside) is not checked but bound again.
  EXPECT_EQ(save(new_settings([](Settings& s) { s.shortcut = "<Control><Alt>j "; })),
            reply("", true, true, "<Control><Alt>j"));
  // Binding a shortcut that is already ours must neither fail on our own grab nor end with the key
  // released.
  EXPECT_TRUE(grabbed("Control+Alt+J"));
}

TEST_F(X11SettingsTest, WhenTheCurrentShortcutCannotBeBoundEitherNoGrabIsLeft) {
  // Changes the live settings directly, without binding anything, so the Control+Space grab from
  // SetUp is still held. The save then fails twice: on the new shortcut, which the other client
  // has, and on falling back to "<Hyper>x".
  replace_settings(*core, [] {
    Settings s = default_settings();
    s.shortcut = "<Hyper>x";  // the facility knows no such modifier
    return s;
  }());
  ASSERT_TRUE(other->register_shortcut("Control+Alt+K").ok());
  const json answer = save(new_settings([](Settings& s) { s.shortcut = "<Control><Alt>k"; }));
  EXPECT_EQ(answer["hotkeyNote"],
            "Control+Alt+K could not be registered \u2014 another application already has it. The "
            "previous shortcut could not be restored either; pick a different one. "
            "(\"Control+Alt+K\" is already grabbed by another X client)");
  EXPECT_EQ(answer["shortcut"], "<Hyper>x");
  EXPECT_TRUE(answer["ok"].get<bool>());
  EXPECT_EQ(file().settings.shortcut, "<Hyper>x");
  // The SetUp grab is released although neither binding attempt succeeded, so no key stays
  // captured that the settings do not mention.
  EXPECT_FALSE(grabbed("Control+Space"));
}

// The name check comes before binding and saving. The port of 9000 would be fine by itself, but it
// is dropped along with the refused shortcut.
TEST_F(X11SettingsTest, ARefusedShortcutChangesNothing) {
  const json answer = save(new_settings([](Settings& s) {
    s.shortcut = "<Ctl>space";
    s.port = 9000;
  }));
  EXPECT_EQ(answer, reply("'ctl' is not a modifier. Use Control, Shift, Alt or Super.", false,
                          false, "<Control>space"));
  // Nothing has written settings.json earlier in this test, so Missing shows that the refused call
  // did not write it either.
  EXPECT_EQ(file().state, FileState::Missing);
  EXPECT_EQ(settings_snapshot(*core), default_settings());
  EXPECT_EQ(shell_app->take_widget_move(), std::nullopt);
  key("ctrl+space");
  ASSERT_TRUE(test::wait_until([&] { return presses(our_presses, "Control+Space") == 1; }, 3s));
}

TEST_F(X11SettingsTest, OverlappingSavesLeaveOneGrabAndAFileEqualToTheLiveSettings) {
  const std::string keys = "abcdefghijklmnopqrst";
  std::vector<Sent> calls;
  for (const char k : keys) {
    // The calls are sent without waiting for answers, so they can overlap. Each one ties its
    // margin to its letter: 'c' goes with margin 2. A state mixed from two calls would break that
    // pair.
    calls.push_back(send("set_settings", new_settings([&](Settings& s) {
                           s.shortcut = std::string("<Control><Alt>") + k;
                           s.widgetMargin = k - 'a';
                         })));
  }
  // All answers must be in before the state is examined, or a late save could change it between
  // the checks.
  for (auto& c : calls) {
    auto answer = c.sink->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->text;
    EXPECT_EQ(json::parse(answer->text)["hotkeyOk"], true) << answer->text;
  }
  expect_file_is_live();
  const Settings live = settings_snapshot(*core);
  // The margin tells which call was last; its shortcut is the one grab.
  EXPECT_EQ(live.shortcut, std::string("<Control><Alt>") + static_cast<char>('a' + live.widgetMargin));
  int held = 0;
  for (const char k : keys) {
    // The probe needs the registration form, with the key in upper case: "<Control><Alt>c" in the
    // settings is "Control+Alt+C" here.
    const std::string shortcut = std::string("Control+Alt+") + static_cast<char>(std::toupper(k));
    if (grabbed(shortcut)) {
      ++held;
      EXPECT_EQ(shortcut, gtk_accel_to_shortcut(live.shortcut));
    }
  }
  EXPECT_EQ(held, 1);
  EXPECT_FALSE(grabbed("Control+Space"));
}

TEST_F(X11SettingsTest, AFailedSaveRejectsAndKeepsFileAndLiveSettings) {
  // Puts a valid file in place first, so the test can show that a failed write leaves its bytes
  // alone.
  ASSERT_TRUE(save_settings(default_settings()).ok());
  const std::string before = test::slurp(home() / ".config/tellanvoss/settings.json");
  test::CapturedReply::Answer answer;
  {
    // Shorter than any settings.json: the new file cannot be written.
    test::FileSizeLimit limit(16);
    // Uses call() and not save(), because here the call itself must be rejected. The limit ends
    // with the block, so the checks that follow run without it.
    answer = call("set_settings", new_settings([](Settings& s) {
                    s.shortcut = "<Control><Alt>m";
                    s.widgetCorner = WidgetCorner::TopLeft;
                  }));
  }
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "write settings.json: File too large (os error 27)");
  EXPECT_EQ(test::slurp(home() / ".config/tellanvoss/settings.json"), before);
  EXPECT_EQ(settings_snapshot(*core), default_settings());
  // The corner did change in the request, but a move is due only once the settings are stored.
  EXPECT_EQ(shell_app->take_widget_move(), std::nullopt);
  // The rebinding before the save stays in force.
  EXPECT_TRUE(grabbed("Control+Alt+M"));
  EXPECT_FALSE(grabbed("Control+Space"));
}

class GnomeSettingsTest : public SettingsCommandTest {
 protected:
  void SetUp() override {
    SettingsCommandTest::SetUp();
    test::set_env("WAYLAND_DISPLAY", "");  // set, empty: a Wayland session
    test::set_env("XDG_CURRENT_DESKTOP", "GNOME");
    test::set_env("GSETTINGS_BACKEND", "keyfile");
    log_runs_then("exec /usr/bin/gsettings \"$@\"");
  }
  // A gsettings that logs each run and then does `body`.
  void log_runs_then(const std::string& body) {
    standin("gsettings", "echo \"$*\" >> \"$TMPDIR/gsettings.log\"\n" + body);
  }
  // Each run logs one line, so newlines are counted. The log is deleted afterwards, so each call
  // reports the runs since the previous one, and a missing log means none.
  size_t runs() {
    const fs::path log = root() / "tmp/gsettings.log";
    if (!fs::exists(log)) return 0;
    const std::string text = test::slurp(log);
    fs::remove(log);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string keybinding(const std::string& key) {
    auto out = run_gsettings(
        {"get", std::string(kMediaKeysSchema) + ".custom-keybinding:" + kKeybindingPath, key});
    EXPECT_TRUE(out.ok()) << out.error();
    // The read above was logged too, and this discards it. It also discards runs not yet counted,
    // so a test must check runs() before it calls keybinding().
    runs();
    return out.ok() ? *out : "";
  }
};

TEST_F(GnomeSettingsTest, TheKeybindingCarriesTheNewShortcutAndPort) {
  EXPECT_EQ(save(new_settings([](Settings& s) {
              s.shortcut = "<Super>d ";
              s.port = 8123;
            })),
            reply("", true, true, "<Super>d"));
  EXPECT_EQ(runs(), 5u);  // list read and write, name, command, binding
  EXPECT_EQ(keybinding("binding"), "'<Super>d'\n");
  EXPECT_EQ(keybinding("command"), "'/usr/bin/curl -s -m 2 -X POST http://127.0.0.1:8123/toggle'\n");
  expect_file_is_live();
  EXPECT_EQ(file().settings.shortcut, "<Super>d");

  // Unchanged: not checked, bound again (our path is listed now).
  EXPECT_EQ(save(new_settings([](Settings& s) {
              s.shortcut = "<Super>d";
              s.port = 8123;
            })),
            reply("", true, true, "<Super>d"));
  EXPECT_EQ(runs(), 4u);
}

// All five runs for the new settings happen before the refusal counts, so the command already
// holds port 8123 by then. The fallback must therefore write name, command and binding again, not
// just the binding. The blanks around the tool's message are there to show that the reply trims
// them.
TEST_F(GnomeSettingsTest, ARefusedBindingFallsBackToTheCurrentSettings) {
  // The tool refuses every binding but the current one.
  log_runs_then(
      "if [ \"$1\" = set ] && [ \"$3\" = binding ] && [ \"$4\" != '<Control>space' ]; then\n"
      "  echo '  no such key  ' >&2; exit 1\n"
      "fi\n"
      "exec /usr/bin/gsettings \"$@\"");
  const json answer = save(new_settings([](Settings& s) {
    s.shortcut = "<Super>x";
    s.port = 8123;
  }));
  EXPECT_EQ(answer, reply(std::string("gsettings set ") + kMediaKeysSchema + ".custom-keybinding:" +
                              kKeybindingPath + " binding <Super>x: no such key",
                          false, true, "<Control>space"));
  EXPECT_EQ(runs(), 9u);  // 5 for the new settings, 4 for the current ones
  EXPECT_EQ(keybinding("binding"), "'<Control>space'\n");
  // The fallback binds the settings in force before the save, port 7423 included, while the file
  // takes the new port.
  EXPECT_EQ(keybinding("command"), "'/usr/bin/curl -s -m 2 -X POST http://127.0.0.1:7423/toggle'\n");
  EXPECT_EQ(file().settings.shortcut, "<Control>space");
  EXPECT_EQ(file().settings.port, 8123);
  expect_file_is_live();
}

TEST_F(GnomeSettingsTest, OutsideGnomeEverySaveIsRefusedAndKeepsTheCurrentShortcut) {
  test::set_env("XDG_CURRENT_DESKTOP", "KDE");
  const json answer = save(new_settings([](Settings& s) {
    s.shortcut = "<Super>d";
    s.port = 8123;
    s.widgetCorner = WidgetCorner::BottomLeft;
  }));
  // The hint names port 8123, so it is built from the requested settings and not from the current
  // ones.
  EXPECT_EQ(answer, reply("not a GNOME session \u2014 bind a key manually to: curl -X POST "
                          "http://127.0.0.1:8123/toggle",
                          false, true, "<Control>space"));
  // The desktop is checked before the tool is started, and falling back to the current shortcut
  // does not start it either.
  EXPECT_EQ(runs(), 0u);
  EXPECT_EQ(file().settings.shortcut, "<Control>space");
  EXPECT_EQ(file().settings.widgetCorner, WidgetCorner::BottomLeft);
  expect_file_is_live();
  // A left corner puts x at the margin, 24. For the bottom, y comes to 1080 - 84 - 24 = 972.
  EXPECT_EQ(shell_app->take_widget_move(), std::pair(24, 1080 - 84 - 24));
}

}  // namespace
}  // namespace tv
