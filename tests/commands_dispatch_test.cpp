// The page commands through dispatch_command, on a stand-in application whose
// GUI thread is a thread of the test's own; the core runs on stand-in engine
// and delivery, everything else (history, settings, autostart, setup lock,
// model download) is the real code on the test's own HOME.
#include <gtest/gtest.h>

#include <thread>

#include "core/history_actions.h"
#include "core/setup_job.h"
#include "history/history.h"
#include "lib/autostart.h"
#include "lib/commands.h"
#include "support/entries.h"
#include "support/standin_app.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CommandsTest = test::StandinAppTest;

// A finished entry that names "<id>.wav" as its recording. No such file is made, so the entry
// lists with hasAudio false until a test writes one.
Entry stored(const std::string& id, const std::string& text) {
  Entry e = test::done_entry(id, text);
  e.audio = id + ".wav";
  return e;
}

TEST_F(CommandsTest, BadArgumentsAreRejectedAndNothingIsDone) {
  // The key and the command each appear twice in this text: once in the frame that the argument
  // errors share and once in the reason.
  const auto missing = [](const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key;
  };
  const auto wrong = [](const std::string& key, const std::string& command,
                        const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
  };
  // An entry with id "1" is stored because several bad calls name that id; one that ran by mistake
  // would change the file compared at the end.
  ASSERT_TRUE(save_history({stored("1", "kept")}).ok());
  const std::string history_before = test::slurp(data_dir() / "history.json");

  // Null arguments count as an empty object, so the complaint is about the missing key, while an
  // array, string, number or boolean is reported as not being a map. Port 70000 has the right type
  // but exceeds 65535, the largest u16, so it is an invalid value and not an invalid type. With
  // {id: 1, paste: true} the error names `id`, the key that is wrong.
  const struct {
    std::string command;
    json args;
    std::string rejection;
  } cases[] = {
      {"history_retry", json::object(), missing("id", "history_retry")},
      {"history_retry", nullptr, missing("id", "history_retry")},
      {"history_retry", {{"id", 5}}, wrong("id", "history_retry", "invalid type: integer `5`, expected a string")},
      {"history_deliver", {{"id", "1"}}, missing("paste", "history_deliver")},
      {"history_deliver", {{"id", "1"}, {"paste", "yes"}},
       wrong("paste", "history_deliver", "invalid type: string \"yes\", expected a boolean")},
      {"history_deliver", {{"id", 1}, {"paste", true}},
       wrong("id", "history_deliver", "invalid type: integer `1`, expected a string")},
      {"history_delete", {{"id", nullptr}}, wrong("id", "history_delete", "invalid type: null, expected a string")},
      {"history_delete", json::array({"1"}), wrong("id", "history_delete", "invalid type: sequence, expected a map")},
      {"set_autostart", {{"enabled", 1}}, wrong("enabled", "set_autostart", "invalid type: integer `1`, expected a boolean")},
      {"set_autostart", "on", wrong("enabled", "set_autostart", "invalid type: string \"on\", expected a map")},
      {"set_autostart", json::object(), missing("enabled", "set_autostart")},
      {"prefetch_model", {{"model", json::array()}}, wrong("model", "prefetch_model", "invalid type: sequence, expected a string")},
      {"prefetch_model", 3, wrong("model", "prefetch_model", "invalid type: integer `3`, expected a map")},
      {"set_settings", json::object(), missing("newSettings", "set_settings")},
      {"set_settings", {{"newSettings", {{"port", 70000}}}},
       wrong("newSettings", "set_settings", "invalid value: integer `70000`, expected u16 for field `port`")},
      {"set_settings", {{"newSettings", {{"autoPaste", "no"}}}},
       wrong("newSettings", "set_settings", "invalid type: string \"no\", expected a boolean for field `autoPaste`")},
      {"set_settings", {{"newSettings", "x"}},
       wrong("newSettings", "set_settings", "invalid type: string \"x\", expected struct Settings")},
      {"set_settings", true, wrong("newSettings", "set_settings", "invalid type: boolean `true`, expected a map")},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.text, c.rejection) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(fakes.deliveries.empty());
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
  EXPECT_FALSE(fs::exists(home() / ".config/tellanvoss/settings.json"));
  EXPECT_EQ(test::slurp(data_dir() / "history.json"), history_before);
  // The live settings are compared apart from the file, since a save could have changed either
  // one.
  EXPECT_EQ(settings_snapshot(*core), default_settings());
  // No window was shown, focused or otherwise touched on the way.
  EXPECT_TRUE(shell_app->take_requests().empty());
}

TEST_F(CommandsTest, AnUnknownNameIsLeftToTheShell) {
  for (const char* name : {"get_statuss", "", "GET_STATUS", "shell:event|emit"}) {
    // Names match exactly, so a different case is unknown too. An unhandled call gets no answer
    // from dispatch_command; answering it is left to the shell.
    Sent sent = send(name);
    EXPECT_FALSE(sent.handled) << name;
    EXPECT_FALSE(sent.answered_on_return) << name;
  }
}

// Unlike the commands with keys, which reject an array or a string, this one does not look at its
// arguments.
TEST_F(CommandsTest, CommandsWithoutArgumentsTakeAnyArgumentsValue) {
  for (const json& args : {json(nullptr), json::object(), json::array(), json("x")}) {
    EXPECT_EQ(result("get_autostart", args), "false");
  }
}

TEST_F(CommandsTest, GetSettingsAnswersWhatTheFileHoldsNow) {
  // The live copy is made to differ from the defaults, so the checks can tell whether an answer
  // came from the core or from default values.
  Settings live = default_settings();
  live.shortcut = "<Super>d";
  live.widgetMargin = 10;
  replace_settings(*core, live);
  EXPECT_EQ(result("get_settings"), settings_to_json(live).dump());  // no file yet

  // Edited by hand while the program runs: the file's record, and the live
  // settings stay as they are until a save.
  const fs::path file = home() / ".config/tellanvoss/settings.json";
  fs::create_directories(file.parent_path());
  test::spit(file, R"({"shortcut": "<Super>d", "widgetMargin": 40, "model": "tiny.en"})");
  // The file gives three keys, and the rest read as defaults. The expected record therefore starts
  // from default_settings() and not from the live copy.
  Settings edited = default_settings();
  edited.shortcut = "<Super>d";
  edited.widgetMargin = 40;
  edited.model = "tiny.en";
  EXPECT_EQ(result("get_settings"), settings_to_json(edited).dump());
  // Reading the file for an answer must not load it into the core.
  EXPECT_EQ(settings_snapshot(*core), live);

  // A file that cannot be used gives the live copy, and stays as it is.
  for (const char* text : {R"({"port": 70000})", "{\"port\": 1,", ""}) {
    test::spit(file, text);
    EXPECT_EQ(result("get_settings"), settings_to_json(live).dump()) << text;
    EXPECT_EQ(test::slurp(file), text);
  }
}

TEST_F(CommandsTest, RecordsKeepTheirFieldOrderAndValuesAreSorted) {
  // settings.json with its keys in reverse order.
  fs::create_directories(home() / ".config/tellanvoss");
  test::spit(home() / ".config/tellanvoss/settings.json",
             R"({"port": 8123, "model": "tiny.en", "widgetMargin": -3, "widgetCorner": "top-left",
                 "restoreClipboard": false, "pasteCombo": "ctrl-shift-v", "autoPaste": false,
                 "shortcut": "<Super>d"})");
  // get_settings reads the file by itself, but the status further down also reports the model and
  // port, so the core's copy is brought in line with the file.
  replace_settings(*core, load_settings());
  EXPECT_EQ(result("get_settings"),
            R"({"shortcut":"<Super>d","autoPaste":false,"pasteCombo":"ctrl-shift-v",)"
            R"("restoreClipboard":false,"widgetCorner":"top-left","widgetMargin":-3,)"
            R"("model":"tiny.en","port":8123})");

  EXPECT_EQ(result("setup_state"), R"({"running":false,"step":"","error":null})");
  {
    std::lock_guard hold(core->setup_lock);
    core->setup_status = SetupStatus{false, "failed", "downloading the model failed: no network"};
  }
  EXPECT_EQ(result("setup_state"),
            R"({"running":false,"step":"failed","error":"downloading the model failed: no network"})");

  // The same setup status as above, but inside a value object, so its keys come sorted: error,
  // running, step, where setup_state gave running, step, error.
  EXPECT_EQ(result("get_status"),
            R"({"engine":{"model":"tiny.en","modelReady":false,"python":null},"last":null,)"
            R"("phase":"idle","port":8123,"setup":{"error":"downloading the model failed: no )"
            R"(network","running":false,"step":"failed"},"wayland":false})");

  // The failed entry is saved second and listed first, because the newest comes first. "error" is
  // present for this entry and left out altogether for the finished one.
  Entry failed = stored("2", "");
  failed.status = EntryStatus::Failed;
  failed.error = "too short";
  ASSERT_TRUE(save_history({stored("1", "first"), failed}).ok());
  // Only entry 2 gets a file on disk. Both entries name a recording, so hasAudio shows whether the
  // file exists and not whether a name is stored.
  test::spit(audio_file_path("2.wav"), "RIFF");
  EXPECT_EQ(result("get_history"),
            R"([{"id":"2","atMs":2,"status":"failed","seconds":2,"text":"","error":"too short",)"
            R"("audio":"2.wav","hasAudio":true},)"
            R"({"id":"1","atMs":1,"status":"done","seconds":2,"text":"first","audio":"1.wav",)"
            R"("hasAudio":false}])");
}

TEST_F(CommandsTest, AtOnceCommandsAnswerBeforeReturningAndTasksLater) {
  // A model download that takes a while: the call stays open meanwhile.
  const fs::path python = standin("slow-python", "sleep 2; exit 0");
  {
    std::lock_guard hold(fakes.lock);
    fakes.python = python;
  }
  // The script sleeps for two seconds, and the checks that follow, up to the one that this call is
  // still unanswered, have to fit into that time.
  Sent prefetch = send("prefetch_model", {{"model", "tiny.en"}});
  EXPECT_TRUE(prefetch.handled);
  EXPECT_FALSE(prefetch.answered_on_return);

  for (const char* name : {"get_status", "setup_state", "get_settings", "open_history",
                           "open_settings", "get_autostart"}) {
    Sent sent = send(name);
    // These are answered inside the dispatch call itself, on the thread that made it, so nothing
    // slow may be done in them.
    EXPECT_TRUE(sent.handled && sent.answered_on_return) << name;
  }
  // While the download blocks a thread of the blocking pool, the async
  // runtime still serves other tasks.
  EXPECT_EQ(call("history_retry", {{"id", "9"}}).text,
            R"({"error":"no such history entry","ok":false})");
  // Still open after the other calls have been answered, which shows that they did not queue up
  // behind the download.
  EXPECT_EQ(prefetch.sink->count(), 0u);
  auto done = prefetch.sink->wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok);
  EXPECT_EQ(done->text, R"("model 'tiny.en' cached")");
}

TEST_F(CommandsTest, PrefetchNeedsAnInterpreterAndPassesTheDownloadErrorOn) {
  auto none = call("prefetch_model", {{"model", "small.en"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "speech engine not installed");

  // The interpreter gets the model name as an argument of its own.
  const fs::path python = standin("python", "printf '%s\\n' \"$@\" > \"$TMPDIR/args\"\n"
                                            "echo 'OSError: cannot reach the hub'; exit 3");
  {
    std::lock_guard hold(fakes.lock);
    fakes.python = python;
  }
  // A model name that would end a quoted string and add a statement if it were pasted into Python
  // source. The script exits with 3, and the line it printed becomes the tail of the rejection.
  auto failed = call("prefetch_model", {{"model", "x'; import os #"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "downloading the model failed: OSError: cannot reach the hub");
  const std::string args = test::slurp(root() / "tmp/args");
  // Cuts out the last line. The text ends in a newline, so the search starts at size - 2 to step
  // over it. For "a\nb\n", of size 4, it starts at 2, finds the newline at 1 and takes "b\n" from
  // 2 onwards. The name has to arrive there unchanged, as one argument.
  EXPECT_EQ(args.substr(args.rfind('\n', args.size() - 2) + 1), "x'; import os #\n");
  // No setting, setup status or event changes.
  EXPECT_EQ(settings_snapshot(*core).model, "small.en");
  EXPECT_EQ(snapshot_setup_state(*core), SetupStatus{});
  EXPECT_TRUE(app->payloads("tv-setup").empty());
}

TEST_F(CommandsTest, SetupStartsOnceAndSaysWhySomethingElseRuns) {
  // Provisioning fails fast at the package manager's download.
  standin("curl", "echo 'curl: (6) Could not resolve host' >&2; exit 6");
  EXPECT_EQ(result("setup_stt"), R"({"started":true})");
  // setup_stt answers before the job is done, so its events are watched. The default is true, so
  // an event without "running" does not count as the end.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto events = app->payloads("tv-setup");
        return !events.empty() && !events.back().value("running", true);
      },
      20s));
  // Only the start is compared, since the error text after it comes from the failed provisioning
  // step.
  const std::string state = result("setup_state");
  EXPECT_EQ(state.rfind(R"({"running":false,"step":"failed","error":")", 0), 0u) << state;
  // The job released its lock.
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(setup_lock_path()); }, 5s));

  {
    std::lock_guard hold(core->setup_lock);
    // Marked as running without a job, so the status alone has to stop the second start.
    core->setup_status = SetupStatus{true, "installing the speech libraries", std::nullopt};
  }
  EXPECT_EQ(result("setup_stt"), R"({"note":"already running","started":false})");
  {
    std::lock_guard hold(core->setup_lock);
    // With the status idle again, the lock file is what decides the next call.
    core->setup_status = SetupStatus{};
  }
  // A fresh lock file is another process's setup at work.
  test::spit(setup_lock_path(), "");
  // No process holds a lock on this file; that it is there and fresh is enough for the refusal.
  EXPECT_EQ(result("setup_stt"), R"({"note":"another setup is already running","started":false})");
  // The file stands for another process's setup, so a refused start must leave it in place.
  EXPECT_TRUE(fs::exists(setup_lock_path()));
}

TEST_F(CommandsTest, HistoryCommands) {
  ASSERT_TRUE(save_history({stored("1", "one"), stored("2", "two")}).ok());
  test::spit(audio_file_path("1.wav"), "RIFF");
  const std::string before = test::slurp(data_dir() / "history.json");

  EXPECT_EQ(result("history_delete", {{"id", "404"}}), "null");
  // An unknown id is no error, and the file stays the same byte for byte.
  EXPECT_EQ(test::slurp(data_dir() / "history.json"), before);
  EXPECT_EQ(result("history_delete", {{"id", "1"}}), "null");
  // Deleting an entry takes its recording off the disk as well.
  EXPECT_FALSE(fs::exists(data_dir() / "audio/1.wav"));
  ASSERT_EQ(load_history().size(), 1u);

  // Retry and delivery answer the core's reply as the result, failures too.
  EXPECT_EQ(result("history_retry", {{"id", "2"}}),
            R"({"error":"the audio for this entry is no longer on disk","ok":false})");
  EXPECT_EQ(result("history_deliver", {{"id", "2"}, {"paste", false}}),
            R"({"delivered":"pasted","ok":true})");
  ASSERT_EQ(fakes.deliveries.size(), 1u);
  EXPECT_EQ(fakes.deliveries[0].text, "two");
  EXPECT_FALSE(fakes.deliveries[0].paste);
  EXPECT_EQ(result("history_deliver", {{"id", "404"}, {"paste", true}}),
            R"({"error":"no such history entry","ok":false})");

  EXPECT_EQ(result("history_clear"), "null");
  EXPECT_EQ(test::slurp(data_dir() / "history.json"), "[]");
}

TEST_F(CommandsTest, HistoryFileWorkLeavesTheGuiThreadFreeAndAnswersInCallOrder) {
  ASSERT_TRUE(save_history({stored("1", "one"), stored("2", "two")}).ok());
  // Held by the test, so the deletion cannot finish and the three calls sent after it wait behind
  // it.
  std::unique_lock busy(history_lock());  // another change of the file under way
  Sent deleted = send("history_delete", {{"id", "2"}});
  Sent listed = send("get_history");
  Sent cleared = send("history_clear");
  Sent listed_again = send("get_history");
  // The calls are accepted at once even though the lock is taken; waiting for it on the GUI thread
  // would freeze the windows.
  for (const Sent* sent : {&deleted, &listed, &cleared, &listed_again}) {
    EXPECT_TRUE(sent->handled);
    EXPECT_FALSE(sent->answered_on_return);
  }
  // Meanwhile the GUI thread answers the rest at once.
  EXPECT_EQ(result("get_autostart"), "false");
  // get_autostart was sent last and is already answered, so the fixed order holds among the
  // history commands and not across all commands.
  EXPECT_EQ(listed.sink->count(), 0u);
  // Has to come before the waits below, because the answers they wait for need this lock.
  busy.unlock();

  // Each answer after the calls before it: the listing shows the deletion,
  // and the second one the clearing.
  const auto deleted_answer = deleted.sink->wait();
  ASSERT_TRUE(deleted_answer);
  EXPECT_EQ(deleted_answer->text, "null");
  const auto list = listed.sink->wait();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->text,
            R"([{"id":"1","atMs":1,"status":"done","seconds":2,"text":"one","audio":"1.wav",)"
            R"("hasAudio":false}])");
  // The clearing's own text is not compared here; the second listing shows its effect.
  ASSERT_TRUE(cleared.sink->wait());
  const auto empty = listed_again.sink->wait();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "[]");
}

TEST_F(CommandsTest, ALongerHistoryThanTheStoreKeepsIsListedAsItsNewest100) {
  std::vector<Entry> many;
  // Ids 1 to 150 run from oldest to newest. The newest hundred are 150 down to 51, so these two
  // are the ends of the expected list.
  for (int i = 1; i <= 150; ++i) {
    many.push_back(stored(std::to_string(i), "entry " + std::to_string(i)));
  }
  // Recordings for just the first and the last listed entry, so hasAudio is checked at both ends
  // of the cut.
  test::spit(audio_file_path("150.wav"), "RIFF");
  test::spit(audio_file_path("51.wav"), "RIFF");
  ASSERT_TRUE(save_history(many).ok());
  const json listed = json::parse(result("get_history"));
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front()["id"], "150");
  EXPECT_EQ(listed.front()["hasAudio"], true);
  EXPECT_EQ(listed.back()["id"], "51");
  EXPECT_EQ(listed.back()["hasAudio"], true);
  // The file itself is read and kept as it is.
  EXPECT_EQ(load_history().size(), 150u);
}

TEST_F(CommandsTest, ClearingAFileThatCannotBeReadKeepsItAside) {
  // "Done" is not the stored spelling "done", and one such entry makes the whole file unreadable.
  const std::string unreadable = R"([{"id":"1","atMs":1,"status":"Done","text":"never shown"}])";
    test::spit(data_dir() / "history.json", unreadable);
  EXPECT_EQ(result("get_history"), "[]");
  // Takes what the clearing prints on stderr out of the test's own output; the captured text is
  // dropped.
  testing::internal::CaptureStderr();
  EXPECT_EQ(result("history_clear"), "null");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::slurp(data_dir() / "history.json"), "[]");
  std::vector<fs::path> aside;
  for (const auto& f : fs::directory_iterator(data_dir())) {
    if (f.path().filename().string().rfind("history.json.rejected-", 0) == 0) {
      aside.push_back(f.path());
    }
  }
  // The listing before and the clearing together leave exactly one copy behind.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::slurp(aside[0]), unreadable);
}

TEST_F(CommandsTest, HistorySaveErrorsReject) {
  ASSERT_TRUE(save_history({stored("1", "one")}).ok());
  for (const auto& [name, args] :
       {std::pair<std::string, json>{"history_delete", {{"id", "1"}}}, {"history_clear", {}}}) {
    // The limit is one byte and "[]" needs two, so even the shortest history fails to be written.
    // The object lives for one round of the loop, and the limit is lifted before the file is read
    // back below.
    test::FileSizeLimit limit(1);  // even "[]" cannot be written
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.text, "write history: File too large (os error 27)") << name;
  }
  // Both failed writes left the old file whole, so a failed save does not cost the user the
  // history.
  EXPECT_EQ(load_history().size(), 1u);
}

TEST_F(CommandsTest, AutostartCommands) {
  EXPECT_EQ(result("get_autostart"), "false");
  // The answer is the state after the change, not a plain confirmation.
  EXPECT_EQ(result("set_autostart", {{"enabled", true}}), "true");
  EXPECT_EQ(result("get_autostart"), "true");
  EXPECT_EQ(result("set_autostart", {{"enabled", false}}), "false");
  EXPECT_FALSE(fs::exists(autostart_entry_path()));

  // A directory where the entry file belongs makes the write fail, and the system's message is
  // passed on behind the path.
  fs::create_directories(autostart_entry_path());
  auto refused = call("set_autostart", {{"enabled", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, autostart_entry_path().string() + ": Is a directory (os error 21)");
  // get_autostart answers true with the directory there, though the attempt to switch autostart on
  // was refused.
  EXPECT_EQ(result("get_autostart"), "true");
}

TEST_F(CommandsTest, OpeningAWindowShowsUnminimizesAndFocusesItOnTheGuiThread) {
  EXPECT_EQ(result("open_settings"), "null");
  const auto requests = shell_app->take_requests();
  // The order is part of the check: the window is shown before it is unminimized and focused.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].text, "show settings");
  EXPECT_EQ(requests[1].text, "unminimize settings");
  EXPECT_EQ(requests[2].text, "focus settings");
  // The windows may be touched on the GUI thread only, so each request records where it was made.
  for (const auto& r : requests) EXPECT_TRUE(r.on_gui) << r.text;
  // The end state is checked next to the requests, and the history window must not have been shown
  // along with the settings.
  EXPECT_TRUE(shell_app->with([](test::StandinApp& a) {
    const auto& w = a.windows.at("settings");
    return w.shown && !w.minimized && w.focused && !a.windows.at("history").shown;
  }));

  // A window the shell cannot show (the stand-in does not build closed
  // windows again) is neither unminimized nor focused.
  ASSERT_TRUE(shell_app->close("history").ok());
  // Discards what has been recorded so far, so only the requests of open_history are counted.
  shell_app->take_requests();
  // The answer is null even though the window could not be shown; the page is not told.
  EXPECT_EQ(result("open_history"), "null");
  const auto refused = shell_app->take_requests();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "show history");
}

TEST_F(CommandsTest, APasteWaitsUntilTheCallingWindowHasGivenUpTheFocus) {
  // Entry 2 has no text, which the last part uses for a paste that has nothing to deliver.
  ASSERT_TRUE(save_history({stored("1", "one"), stored("2", "")}).ok());
  const json paste_one = {{"id", "1"}, {"paste", true}};
  using shell::FocusHandover;

  // The history window gives the focus up; nothing is delivered before
  // another window has it.
  shell_app->with([](test::StandinApp& a) { a.hold_handover = true; });
  // The third argument is the window the call comes from, and so the one asked to give up the
  // focus. send() is used because the answer cannot come until the test releases the handover.
  auto pending = send("history_deliver", paste_one, "history");
  ASSERT_TRUE(test::wait_until(
      [&] { return shell_app->with([](test::StandinApp& a) { return bool(a.held_handover); }); },
      10s));
  const auto asked = shell_app->take_requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].text, "give_up_focus history");
  // A short wait that must end without an answer, since the keys would still go to the history
  // window itself.
  EXPECT_FALSE(pending.sink->wait(200ms));
  EXPECT_TRUE(fakes.deliveries.empty());
  shell::post_to_gui([this] {
    shell_app->with([](test::StandinApp& a) { return std::exchange(a.held_handover, nullptr); })(
        FocusHandover::Moved);
  });
  auto answer = pending.sink->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, R"({"delivered":"pasted","ok":true})");
  ASSERT_EQ(fakes.deliveries.size(), 1u);
  EXPECT_TRUE(fakes.deliveries[0].paste);
  // From here on handovers are answered at once, with the outcome set in `handover`.
  shell_app->with([](test::StandinApp& a) { a.hold_handover = false; });

  // A window that did not have the focus keeps its place, and the keys go
  // to whichever window has it.
  shell_app->with([](test::StandinApp& a) { a.handover = FocusHandover::NotHeld; });
  EXPECT_EQ(result("history_deliver", paste_one, "history"), R"({"delivered":"pasted","ok":true})");
  ASSERT_EQ(fakes.deliveries.size(), 2u);
  EXPECT_TRUE(fakes.deliveries[1].paste);

  // No other window took the focus: the text is only copied, the window
  // comes back, and the answer says so.
  shell_app->with([](test::StandinApp& a) { a.handover = FocusHandover::Nowhere; });
  shell_app->take_requests();
  EXPECT_EQ(result("history_deliver", paste_one, "history"),
            json({{"error", std::string(kNoWindowToPasteInto)}, {"ok", false}}).dump());
  // The failed paste still made a third delivery, with paste false: the text is on the clipboard
  // although the answer is an error.
  ASSERT_EQ(fakes.deliveries.size(), 3u);
  EXPECT_FALSE(fakes.deliveries[2].paste);
  std::vector<std::string> seen;
  for (const auto& r : shell_app->take_requests()) seen.push_back(r.text);
  // The window is brought back with the same three requests as when it is opened, and only after
  // the handover failed.
  EXPECT_EQ(seen, (std::vector<std::string>{"give_up_focus history", "show history",
                                            "unminimize history", "focus history"}));
  // ... and when even the copy fails, its error is the answer.
  fakes.delivery = fail("clipboard: no display");
  EXPECT_EQ(result("history_deliver", paste_one, "history"),
            R"({"error":"clipboard: no display","ok":false})");
  fakes.delivery = std::string("pasted");

  // Copying, and entries with nothing to paste, leave the focus alone.
  shell_app->take_requests();
  EXPECT_EQ(result("history_deliver", {{"id", "1"}, {"paste", false}}, "history"),
            R"({"delivered":"pasted","ok":true})");
  EXPECT_EQ(result("history_deliver", {{"id", "2"}, {"paste", true}}, "history"),
            R"({"error":"this entry has no transcript yet","ok":false})");
  EXPECT_EQ(result("history_deliver", {{"id", "404"}, {"paste", true}}, "history"),
            R"({"error":"no such history entry","ok":false})");
  // The entry is looked up and its text checked before the focus is touched. Otherwise the window
  // would lose its place for a paste that cannot happen.
  EXPECT_TRUE(shell_app->take_requests().empty());
}

TEST_F(CommandsTest, WidgetClickTogglesThroughTheCore) {
  EXPECT_EQ(result("ui_toggle"), R"({"ok":true,"phase":"recording"})");
  std::string id;
  {
    std::lock_guard hold(core->current_lock);
    // The id of the recording under way names its raw file, which is how the test can watch the
    // audio arrive.
    id = core->current_recording.value_or("");
  }
  const auto raw = data_dir() / "audio" / (id + ".raw");
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The file may not exist yet, hence the form that does not throw. On failure it returns
        // the largest possible value, which would pass the size comparison, so the error code is
        // checked too, after the call has set it.
        std::error_code ec;
        return fs::file_size(raw, ec) >= 32000 && !ec;
      },
      10s));
  // The same command stops the recording and, in this one answer, brings the transcript and the
  // outcome of the delivery.
  const std::string stopped = result("ui_toggle");
  EXPECT_EQ(json::parse(stopped)["text"], "Hello there.") << stopped;
  // Only the start is compared; sorted keys put "delivered" and "phase" first in the state.
  EXPECT_EQ(stopped.rfind(R"({"ok":true,"state":{"delivered":"pasted","phase":"done",)", 0), 0u)
      << stopped;
}

TEST_F(CommandsTest, WithoutTheCoreACommandIsRejectedNotCrashed) {
  shell_app = std::make_unique<test::StandinApp>(*rt);
  auto answer = call("get_status");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "command `get_status`: the dictation core is not running");
}

}  // namespace
}  // namespace tv
