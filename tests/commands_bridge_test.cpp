// The page commands through the real bridge: the real configuration's
// WebKitGTK windows under Xvfb with openbox, dispatch_command installed as the
// application's command handler, and a core (stand-in engine and delivery)
// on the test's own HOME registered in the application's registry.
#include <gtest/gtest.h>

#include <regex>

#include "core/history_actions.h"
#include "core/setup_job.h"
#include "history/history.h"
#include "lib/commands.h"
#include "lib/placement.h"
#include "platform/x11_shortcut.h"
#include "support/core_fixture.h"
#include "support/services.h"
#include "support/shell_harness.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShellHarness;

// Most tests here take the same path: start() brings up the windows and the core, then result() or
// rejection() runs a command in a named page through invoke() and compares the text that came
// back. SetUp() makes only the runtime, so a test can still write settings.json or history.json on
// its HOME before it calls start().
class CommandsBridgeTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    rt = std::make_unique<Runtime>(4, 16);
  }
  // The order matters: the application was handed a raw pointer to the runtime and the core was
  // built on a reference to it, so both are let go before the runtime is stopped and destroyed.
  void TearDown() override {
    harness.reset();  // the application, its registry and windows
    core.reset();
    rt->stop();
    rt.reset();
    IsolatedTest::TearDown();
  }

  // The application with the program's commands, and a core built from the
  // settings file as start-up builds it.
  void start() {
    auto options = ShellHarness::real_options();
    options.commands = dispatch_command;
    // A plain pointer, so the fixture keeps the ownership and the runtime has to outlive the
    // harness.
    options.runtime = rt.get();
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    // The core reaches the application without owning it (the application's
    // registry owns the core).
    std::shared_ptr<AppHandle> handle(std::shared_ptr<void>(), &harness->app());
    // load_settings() reads the file at this moment; settings a test wants in the live core have
    // to be on disk before start().
    core = make_core(*rt, handle, load_settings(), fakes.services());
    // Commands find the core through this registry, so it is registered before the pages are
    // waited for and used.
    ASSERT_TRUE(harness->app().registry().manage(core));
    auto loaded = harness->wait_all_loaded();
    ASSERT_TRUE(loaded) << loaded.error();
  }

  // invoke(command, args) in a page: {"ok": true, "value": text of the
  // result as JSON} or {"ok": false, "error": the rejection, "type": its type}.
  json invoke(std::string_view label, const std::string& command, const std::string& args_js) {
    // The command name is dumped as JSON, which makes it a quoted and escaped JavaScript literal,
    // while args_js is inserted as it stands and can be any expression: an object, an array or a
    // bare string. The page turns the result into text itself, so the order of its keys survives
    // the trip back and can be compared exactly.
    auto r = harness->eval_json(label, R"(
      try {
        const value = await window.__TELLANVOSS__.invoke()" + json(command).dump() + ", " + args_js +
                                           R"();
        return { ok: true, value: JSON.stringify(value) };
      } catch (err) {
        return { ok: false, error: err, type: typeof err };
      })",
                                30s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // The result's JSON text of a call that must succeed.
  std::string result(std::string_view label, const std::string& command,
                     const std::string& args_js = "{}") {
    const json r = invoke(label, command, args_js);
    // The default is false, so an answer that lacks "ok" fails the check as well.
    EXPECT_EQ(r.value("ok", false), true) << command << ": " << r.dump();
    return r.value("value", "");
  }
  // The rejection text of a call that must fail.
  std::string rejection(std::string_view label, const std::string& command,
                        const std::string& args_js) {
    const json r = invoke(label, command, args_js);
    // Here the default is true, for the mirrored reason: a missing "ok" must not pass as a
    // rejection.
    EXPECT_EQ(r.value("ok", true), false) << command << ": " << r.dump();
    // A command's rejection arrives in the page as a bare string and not as an Error object.
    EXPECT_EQ(r.value("type", ""), "string") << command;
    return r.value("error", "");
  }

  std::unique_ptr<Runtime> rt;
  // Handed to the core through services(). Tests set what the engine and delivery answer here, and
  // read back what was delivered.
  test::StandInServices fakes;
  std::unique_ptr<ShellHarness> harness;
  // Shared with the application's registry. Tests use it to read or set core state directly, under
  // the lock that belongs to that state.
  CorePtr core;
};

TEST_F(CommandsBridgeTest, ArgumentErrorsAndUnknownNames) {
  start();
  const auto invalid = [](const std::string& key, const std::string& command,
                          const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
  };
  // Each args is JavaScript source. The cases cover a missing key, a value of the wrong type and
  // arguments that are no map at all; the last are still reported under a key the command needs,
  // so ['1'] for history_delete names `id`. A bad field inside the settings keeps `newSettings` as
  // the key and names the field at the end, as with 1.5 for `widgetMargin`.
  const struct {
    std::string command;
    std::string args;
    std::string rejection;
  } cases[] = {
      {"history_deliver", "{ id: '1' }",
       invalid("paste", "history_deliver", "command history_deliver missing required key paste")},
      {"history_deliver", "{ id: '1', paste: 1 }",
       invalid("paste", "history_deliver", "invalid type: integer `1`, expected a boolean")},
      {"history_retry", "{ id: 12 }",
       invalid("id", "history_retry", "invalid type: integer `12`, expected a string")},
      {"history_delete", "{ id: false }",
       invalid("id", "history_delete", "invalid type: boolean `false`, expected a string")},
      {"set_autostart", "{ enabled: 'yes' }",
       invalid("enabled", "set_autostart", "invalid type: string \"yes\", expected a boolean")},
      {"prefetch_model", "{ model: null }",
       invalid("model", "prefetch_model", "invalid type: null, expected a string")},
      {"set_settings", "{ newSettings: 7 }",
       invalid("newSettings", "set_settings", "invalid type: integer `7`, expected struct Settings")},
      {"set_settings", "{ newSettings: { widgetMargin: 1.5 } }",
       invalid("newSettings", "set_settings",
               "invalid type: floating point `1.5`, expected i32 for field `widgetMargin`")},
      {"history_delete", "['1']",
       invalid("id", "history_delete", "invalid type: sequence, expected a map")},
      {"history_retry", "'1'",
       invalid("id", "history_retry", "invalid type: string \"1\", expected a map")},
      {"get_statuss", "{}", "unknown command `get_statuss`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection("history", c.command, c.args), c.rejection) << c.command << " " << c.args;
  }
  // The right error text alone would not show that the command stopped in time, so the effects are
  // checked too: no delivery, no autostart directory and no settings file.
  EXPECT_TRUE(fakes.deliveries.empty());
  EXPECT_FALSE(fs::exists(home() / ".config/autostart"));
  EXPECT_FALSE(fs::exists(home() / ".config/tellanvoss/settings.json"));
}

TEST_F(CommandsBridgeTest, DeeplyNestedArgumentsAreRefusedForEveryCommand) {
  start();
  // Posted past the page's own bridge, as any script of the page can.
  for (const char* command : {"get_status", "ui_toggle", "history_deliver", "set_settings",
                              "history_delete", "shell:event|listen"}) {
    SCOPED_TRACE(command);
    // 300000 brackets against a limit of 256. The refusal has the same text for each name in the
    // list, including the shell's own event command, so it does not depend on which command was
    // asked for. Called directly, postMessage rejects with an Error, hence err.message.
    auto r = harness->eval_json("settings", R"(
      const text = '{"cmd":)" + json(command).dump() + R"(,"args":' +
          '['.repeat(300000) + ']'.repeat(300000) + '}';
      try {
        return await window.webkit.messageHandlers.tellanvoss.postMessage(text);
      } catch (err) {
        return err.message;
      })",
                                30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "malformed bridge message: nested deeper than 256 levels");
    // An ordinary call on the same page has to work after each refusal. rfind with position 0
    // matches at the start only, so this is a prefix test.
    EXPECT_EQ(result("settings", "get_status").rfind(R"({"engine":)", 0), 0u);
  }
  EXPECT_TRUE(fakes.deliveries.empty());
  EXPECT_FALSE(fs::exists(home() / ".config/tellanvoss/settings.json"));
  // ui_toggle was among the refused commands; had it run, the core would have left Idle.
  std::lock_guard hold(core->phase_lock);
  EXPECT_EQ(core->phase, Phase::Idle);
}

TEST_F(CommandsBridgeTest, RecordsReachThePageInTheirFieldOrder) {
  fs::create_directories(home() / ".config/tellanvoss");
  test::spit(home() / ".config/tellanvoss/settings.json",
             R"({"port": 8123, "model": "tiny.en", "widgetMargin": 10, "widgetCorner": "top-right",
                 "restoreClipboard": false, "pasteCombo": "ctrl-shift-v", "autoPaste": false,
                 "shortcut": "<Super>d"})");
  start();
  EXPECT_EQ(result("settings", "get_settings"),
            R"({"shortcut":"<Super>d","autoPaste":false,"pasteCombo":"ctrl-shift-v",)"
            R"("restoreClipboard":false,"widgetCorner":"top-right","widgetMargin":10,)"
            R"("model":"tiny.en","port":8123})");
  {
    // The status is set directly in the core, with no setup job behind it, and under the lock that
    // guards it.
    std::lock_guard hold(core->setup_lock);
    core->setup_status = SetupStatus{false, "failed", "no network"};
  }
  EXPECT_EQ(result("widget", "setup_state"),
            R"({"running":false,"step":"failed","error":"no network"})");
  // A value object: sorted keys.
  const std::string status = result("settings", "get_status");
  EXPECT_EQ(status.rfind(R"({"engine":{"model":"tiny.en","modelReady":false,"python":null},)", 0),
            0u)
      << status;
}

TEST_F(CommandsBridgeTest, SetupAnswers) {
  // Provisioning fails at once at the package manager's download.
  standin("curl", "echo 'curl: (6) Could not resolve host' >&2; exit 6");
  start();
  EXPECT_EQ(result("settings", "setup_stt"), R"({"started":true})");
  // The job works in the background, so the wait goes through the harness, which keeps the
  // windows' event loop turning meanwhile.
  ASSERT_TRUE(harness->pump_until([&] { return snapshot_setup_state(*core).step == "failed"; }, 20s));
  // The status can say "failed" before the job has removed its lock file. Without this second
  // wait, that late removal could hit the lock file made further down.
  ASSERT_TRUE(harness->pump_until([&] { return !fs::exists(setup_lock_path()); }, 5s));

  {
    std::lock_guard hold(core->setup_lock);
    // A running status with no job behind it: the refusal comes from the status alone.
    core->setup_status = SetupStatus{true, "preparing Python 3.12", std::nullopt};
  }
  EXPECT_EQ(result("settings", "setup_stt"), R"({"note":"already running","started":false})");
  {
    std::lock_guard hold(core->setup_lock);
    // Back to the idle status; otherwise the next call would again answer "already running" and
    // the lock file would not decide the outcome.
    core->setup_status = SetupStatus{};
  }

  // Another process holds setup.lock (its file is old, but the holder lives).
  test::spit(setup_lock_path(), "");
  // The file is aged before the other process locks it, so its age and the held lock say different
  // things when setup_stt looks.
  ASSERT_EQ(test::run_command("touch -d '-2 hours' '" + setup_lock_path().string() + "'").exit_code,
            0);
  test::BackgroundProcess holder;
  auto locked = test::hold_file_lock(setup_lock_path(), holder);
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(result("settings", "setup_stt"),
            R"({"note":"another setup is already running","started":false})");
  // A refused start leaves this program's own status as it was.
  EXPECT_EQ(snapshot_setup_state(*core), SetupStatus{});
}

TEST_F(CommandsBridgeTest, PrefetchWithoutAndWithAnInterpreter) {
  start();
  EXPECT_EQ(rejection("settings", "prefetch_model", "{ model: 'tiny.en' }"),
            "speech engine not installed");
  {
    std::lock_guard hold(fakes.lock);
    // The script only exits with 0, which the command takes for a finished download.
    fakes.python = standin("python", "exit 0");
  }
  EXPECT_EQ(result("settings", "prefetch_model", "{ model: 'tiny.en' }"),
            R"("model 'tiny.en' cached")");
}

TEST_F(CommandsBridgeTest, HistoryDeleteOfAnUnknownIdAndClearOfAnUnreadableFile) {
  Entry e;
  e.id = "5";
  e.atMs = 5;
  e.status = EntryStatus::Done;
  e.text = "kept";
  // Saved before start(), so the history is there when the core comes up.
  ASSERT_TRUE(save_history({e}).ok());
  const std::string before = test::slurp(history_path());
  start();
  EXPECT_EQ(result("history", "history_delete", "{ id: 'nope' }"), "null");
  EXPECT_EQ(test::slurp(history_path()), before);

  // The status is spelled "DONE" where the store writes "done". That one value makes the whole
  // file unusable, so the listing is empty and does not show the entry.
  const std::string unreadable = R"([{"id":"1","atMs":1,"status":"DONE","text":"never shown"}])";
  test::spit(history_path(), unreadable);
  EXPECT_EQ(result("history", "get_history"), "[]");
  EXPECT_EQ(result("history", "history_clear"), "null");
  EXPECT_EQ(test::slurp(history_path()), "[]");
  size_t aside = 0;
  // The copy set aside has a varying ending, so it is looked for by the start of its name. Its
  // content must be the unreadable text, byte for byte.
  for (const auto& f : fs::directory_iterator(data_dir())) {
    if (f.path().filename().string().rfind("history.json.rejected-", 0) == 0) {
      EXPECT_EQ(test::slurp(f.path()), unreadable);
      ++aside;
    }
  }
  EXPECT_EQ(aside, 1u);
}

TEST_F(CommandsBridgeTest, OpeningAWindowShowsItAndBuildsItAgainWhenItWasClosed) {
  start();
  EXPECT_EQ(result("widget", "open_history"), "null");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(harness->gtk().gtk_window("history"))));
  ASSERT_TRUE(harness->app().close("settings").ok());
  // Closing is finished by the event loop, so it has to turn before the window is checked to be
  // gone.
  harness->pump_for(100ms);
  EXPECT_FALSE(harness->app().has_window("settings"));
  // Called from the history page, since the settings page no longer exists.
  EXPECT_EQ(result("history", "open_settings"), "null");
  ASSERT_TRUE(harness->app().has_window("settings"));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(harness->gtk().gtk_window("settings"))));
  // The window exists before its page has loaded, and a script can be run in it only afterwards.
  ASSERT_TRUE(harness->wait_loaded("settings"));
  EXPECT_EQ(result("settings", "get_status").rfind("{\"engine\":", 0), 0u);
}

// Where X puts the window's top-left corner, read back with xwininfo.
std::pair<int, int> on_screen(ShellHarness& h, std::string_view label) {
  const std::string out =
      test::run_on_display(h.display(), "xwininfo -id " + std::to_string(h.xid(label)));
  std::smatch x, y;
  const std::regex ax("Absolute upper-left X: +(-?[0-9]+)");
  const std::regex ay("Absolute upper-left Y: +(-?[0-9]+)");
  // When xwininfo's output lacks either line, the result is a position that equals none of the
  // expected ones, so a polling caller tries again instead of failing.
  if (!std::regex_search(out, x, ax) || !std::regex_search(out, y, ay)) return {-99999, -99999};
  return {std::stoi(x[1]), std::stoi(y[1])};
}

TEST_F(CommandsBridgeTest, TheWidgetMovesOnTheScreen) {
  start();
  ASSERT_TRUE(harness->app().show("widget").ok());
  harness->pump_for(200ms);
  auto outer = harness->app().outer_size("widget");
  ASSERT_TRUE(outer) << outer.error();
  // The expected corner below is worked out from this size, so a different one stops the test
  // here.
  ASSERT_EQ(*outer, (shell::PhysicalSize{340, 84}));

  // As at start-up, on the GUI thread: Xvfb's screen is 1280 x 800.
  place_widget_window(harness->app(), 24, WidgetCorner::BottomRight);
  // The window's top-left corner: 1280 - 340 - 24 = 916 across and 800 - 84 - 24 = 692 down.
  const std::pair<int, int> bottom_right{1280 - 340 - 24, 800 - 84 - 24};
  EXPECT_TRUE(harness->pump_until([&] { return on_screen(*harness, "widget") == bottom_right; }, 5s))
      << on_screen(*harness, "widget").first << "," << on_screen(*harness, "widget").second;

  // A save from the settings page moves it from the blocking pool, through
  // the GUI thread.
  auto shortcuts = std::make_shared<GlobalShortcuts>(nullptr);
  ASSERT_TRUE(harness->app().registry().manage(shortcuts));
  const std::string saved = result(
      "settings", "set_settings",
      "{ newSettings: { shortcut: '<Control><Alt>t', widgetCorner: 'top-left', widgetMargin: 40 } "
      "}");
  EXPECT_EQ(saved, R"({"hotkeyNote":"","hotkeyOk":true,"ok":true,"shortcut":"<Control><Alt>t"})");
  // At the top left the margin is the position, whatever the window's size, so 40 gives (40, 40).
  // It is polled because the move may show on the screen only after the page has its answer.
  EXPECT_TRUE(harness->pump_until(
      [&] { return on_screen(*harness, "widget") == std::pair<int, int>{40, 40}; }, 5s))
      << on_screen(*harness, "widget").first << "," << on_screen(*harness, "widget").second;
}

}  // namespace
}  // namespace tv
