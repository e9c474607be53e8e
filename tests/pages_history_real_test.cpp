// The history page in the real program: WebKitGTK under Xvfb with openbox,
// the program's commands on a core with the real capture (arecord on an ALSA
// file microphone), the real transcriber run by a stand-in engine, the real
// X11 clipboard, and clicks through X.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "history/history.h"
#include "support/program_fixture.h"
#include "support/shell_harness.h"

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// The card that holds an entry's buttons.
std::string card(const std::string& id) { return ".entry:has(button[data-id=\"" + id + "\"])"; }
std::string button_of(const std::string& id, const std::string& act) {
  return card(id) + " button[data-act=\"" + act + "\"]";
}

Entry fixture_entry(std::string id, uint64_t at_ms, EntryStatus status, std::string text) {
  Entry e;
  e.id = std::move(id);
  e.atMs = at_ms;
  e.status = status;
  e.text = std::move(text);
  return e;
}

// Records the page dialogs of a web view; the default handler still shows
// each one, so that the keyboard answers it.
struct DialogLog {
  std::vector<std::pair<WebKitScriptDialogType, std::string>> shown;

  static gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    static_cast<DialogLog*>(data)->shown.emplace_back(webkit_script_dialog_get_dialog_type(dialog),
                                                      webkit_script_dialog_get_message(dialog));
    return FALSE;
  }
};

class PagesHistoryTest : public ProgramTest {
 protected:
  void TearDown() override {
    if (dialogs_handler_ != 0 && harness && harness->gtk().web_view("history")) {
      g_signal_handler_disconnect(harness->gtk().web_view("history"), dialogs_handler_);
    }
    ProgramTest::TearDown();
  }

  // Entries stored as given, each with a recording on disk when it names one.
  void write_history(const std::vector<Entry>& entries) {
    ASSERT_TRUE(save_history(entries).ok());
    for (const Entry& e : entries) {
      if (e.audio) spit(audio_file_path(*e.audio), "RIFF stand-in recording");
    }
  }

  // A microphone that plays one second of samples, then silence.
  void use_microphone() {
    spit(root() / "mic.raw", std::string(32000, '\x10'));
    use_file_microphone(root(), root() / "mic.raw");
  }

  // One dictation through the widget: a click on the pill starts it, a
  // second one stops it. Gives the entry once it has left transcribing.
  Entry dictate() {
    click("widget", "#pill .label");
    EXPECT_TRUE(harness->wait_js("widget", "return document.getElementById('pill').className;",
                                 "\"pill recording\""));
    harness->pump_for(1200ms);
    std::string id;
    {
      std::lock_guard hold(core->current_lock);
      id = core->current_recording.value_or("");
    }
    EXPECT_FALSE(id.empty());
    click("widget", "#pill .label");
    std::optional<Entry> entry;
    EXPECT_TRUE(harness->pump_until(
        [&] {
          // The phase first: the entry read after it has gone idle is the
          // finished one (read before, it may still lack the delivery).
          bool idle;
          {
            std::lock_guard hold(core->phase_lock);
            idle = core->phase == Phase::Idle;
          }
          entry = get_history_entry(id);
          return idle && entry && entry->status != EntryStatus::Recording &&
                 entry->status != EntryStatus::Transcribing;
        },
        30s))
        << (entry ? entry_to_json(*entry).dump() : "no entry " + id);
    return entry.value_or(Entry{});
  }

  bool needs_attention(const std::string& id) {
    return js("history", "return document.querySelector('" + card(id) +
                             "').classList.contains('attention');") == true;
  }
  // The card's four buttons, each with " on" or " off".
  json buttons(const std::string& id) {
    return js("history", "return [...document.querySelectorAll('" + card(id) +
                             " .actions button')].map((b) => b.textContent + (b.disabled ? "
                             "' off' : ' on'));");
  }

  std::string clipboard() { return run_with_input("xclip -selection clipboard -o", "").out; }

  void log_dialogs() {
    dialogs_handler_ = g_signal_connect(harness->gtk().web_view("history"), "script-dialog",
                                        G_CALLBACK(DialogLog::on_dialog), &dialogs);
  }

  // Clicks "Clear all" and answers its confirmation with a key (Return or
  // Escape) once it shows.
  void answer_clear_all(const std::string& answer) {
    const size_t before = dialogs.shown.size();
    click("history", "#clear");
    ASSERT_TRUE(harness->pump_until([&] { return dialogs.shown.size() == before + 1; }, 5s));
    harness->pump_for(300ms);
    key(answer);
  }

  DialogLog dialogs;

 private:
  gulong dialogs_handler_ = 0;
};

TEST_F(PagesHistoryTest, ADictationIsListedAndCopiedToTheClipboard) {
  write_settings(R"({"autoPaste": false})");
  write_engine_python();
  const std::string segments = (root() / "segments.json").string();
  spit(segments, R"([{"text": " Meet <Anna> & \"Bo\"  "}, {"text": "at 5 &amp; then\nleave. "}])");
  set_env("FAKE_FW_SEGMENTS", segments);
  use_microphone();
  start();
  open_from_widget("history");
  EXPECT_TRUE(
      wait_text("history", ".empty-state", "Nothing dictated yet.Press your hotkey and speak."));
  EXPECT_EQ(text("history", "#clear"), "<none>");

  const Entry e = dictate();
  ASSERT_EQ(e.status, EntryStatus::Done) << entry_to_json(e).dump();
  const std::string said = "Meet <Anna> & \"Bo\" at 5 &amp; then\nleave.";
  ASSERT_EQ(e.text, said);
  ASSERT_EQ(e.delivered, "copied");

  // The next refresh lists it, the transcript shown as its own characters.
  ASSERT_TRUE(wait_text("history", card(e.id) + " .text", said, 5s)) << text("history", "#root");
  EXPECT_EQ(text("history", card(e.id) + " .badge"), "done");
  EXPECT_EQ(js("history", "return document.querySelectorAll('.entry').length;"), 1);
  const std::string meta = text("history", card(e.id) + " .meta");
  EXPECT_NE(meta.find("· copied"), std::string::npos) << meta;
  EXPECT_NE(meta.find("audio kept"), std::string::npos) << meta;
  EXPECT_EQ(text("history", card(e.id) + " .err"), "<none>");
  EXPECT_EQ(text("history", "#clear"), "Clear all");
  EXPECT_EQ(
      js("history", "return getComputedStyle(document.querySelector('.entry .text')).whiteSpace;"),
      "pre-wrap");

  // Copy puts it back on the clipboard, over what another program put there.
  run_with_input("xclip -selection clipboard -i >/dev/null 2>&1", "from another program");
  ASSERT_TRUE(harness->pump_until([&] { return clipboard() == "from another program"; }, 5s));
  click("history", button_of(e.id, "copy"));
  EXPECT_TRUE(wait_text("history", "#toast.show", "Copied to clipboard"));
  harness->pump_for(300ms);  // the toast's fade
  auto shot = harness->snapshot("history", "history-copied");
  ASSERT_TRUE(shot) << shot.error();
  const json toast = js("history", R"(
    const b = document.getElementById('toast').getBoundingClientRect();
    return [Math.round(b.left + 6), Math.round(b.top + b.height / 2), Math.round(innerHeight - b.bottom),
            Math.round(b.left + b.width / 2 - innerWidth / 2)];)");
  // Opaque, 16 px above the bottom edge, centred.
  EXPECT_EQ(shot->pixel(toast[0].get<int>(), toast[1].get<int>()),
            (std::array<uint8_t, 4>{0x2f, 0x27, 0x42, 255}));
  EXPECT_EQ(toast[2], 16);
  EXPECT_LE(std::abs(toast[3].get<int>()), 1);
  EXPECT_TRUE(harness->pump_until([&] { return clipboard() == said; }, 5s)) << clipboard();
  // The toast goes after 1600 ms; the list stays.
  EXPECT_TRUE(harness->wait_js("history", "return document.querySelector('#toast.show') === null;",
                               "true", 4s));
  EXPECT_EQ(text("history", card(e.id) + " .text"), said);
}

TEST_F(PagesHistoryTest, AFailedDictationIsTranscribedAgain) {
  write_settings(R"({"autoPaste": false})");
  // The engine fails while the flag file exists and waits while the hold
  // file does.
  const fs::path fail_flag = root() / "engine-fails";
  const fs::path hold = root() / "engine-waits";
  write_engine_python("if [ -e '" + fail_flag.string() +
                      "' ]; then FAKE_FW_FAIL=transcribe; export FAKE_FW_FAIL; fi\n"
                      "while [ -e '" +
                      hold.string() + "' ]; do sleep 0.05; done\n");
  spit(fail_flag, "");
  use_microphone();
  start();
  open_from_widget("history");

  const Entry failed = dictate();
  ASSERT_EQ(failed.status, EntryStatus::Failed) << entry_to_json(failed).dump();
  ASSERT_TRUE(failed.error.has_value());
  ASSERT_NE(failed.error->find("decoder exploded"), std::string::npos) << *failed.error;

  ASSERT_TRUE(wait_text("history", card(failed.id) + " .err", *failed.error, 5s))
      << text("history", "#root");
  EXPECT_EQ(text("history", card(failed.id) + " .badge"), "failed");
  EXPECT_EQ(text("history", card(failed.id) + " .text.empty"),
            "no transcript — the audio is saved");
  EXPECT_EQ(needs_attention(failed.id), true);
  EXPECT_EQ(buttons(failed.id),
            json({"Copy off", "Paste off", "Transcribe again on", "Delete on"}));

  // Again, with a working engine that takes its time.
  fs::remove(fail_flag);
  spit(hold, "");
  click("history", button_of(failed.id, "retry"));
  const json retrying = {"Copy off", "Paste off", "Transcribing… off", "Delete off"};
  EXPECT_TRUE(harness->pump_until([&] { return buttons(failed.id) == retrying; }, 10s))
      << buttons(failed.id);
  EXPECT_EQ(get_history_entry(failed.id)->status, EntryStatus::Transcribing);
  fs::remove(hold);

  EXPECT_TRUE(wait_text("history", "#toast.show", "Transcribed again", 20s));
  ASSERT_TRUE(wait_text("history", card(failed.id) + " .text", "hello world", 5s))
      << text("history", "#root");
  EXPECT_EQ(text("history", card(failed.id) + " .badge"), "done");
  EXPECT_EQ(text("history", card(failed.id) + " .err"), "<none>");
  EXPECT_EQ(needs_attention(failed.id), false);
  EXPECT_EQ(buttons(failed.id), json({"Copy on", "Paste on", "Transcribe again on", "Delete on"}));
  const auto stored = get_history_entry(failed.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, EntryStatus::Done);
  EXPECT_EQ(stored->text, "hello world");
  EXPECT_EQ(stored->error, std::nullopt);
}

// Where ALSA has no capture device the real arecord gives up at once: the
// dictation ends by itself as the microphone's error, and neither the widget
// nor History claims a recording. A second click before a microphone that
// has given nothing yet was read is an empty recording, said so alike.
TEST_F(PagesHistoryTest, NothingClaimsAudioThatWasNeverRecorded) {
  spit(root() / "no-device.conf", "</usr/share/alsa/alsa.conf>\n");
  set_env("ALSA_CONFIG_PATH", (root() / "no-device.conf").string());
  write_engine_python();
  start();
  open_from_widget("history");

  const std::string pill_class = "return document.getElementById('pill').className;";
  const std::string main_line =
      "return document.querySelector('#pill .label').firstChild.textContent;";
  // The error the widget and History show for the newest entry, and that
  // the entry holds no audio.
  const auto expect_nothing_recorded = [&](const std::string& error) {
    const auto list = load_history();
    ASSERT_FALSE(list.empty());
    const Entry e = list.back();
    EXPECT_EQ(e.status, EntryStatus::Failed);
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(*e.error, error);
    EXPECT_FALSE(fs::exists(audio_file_path(e.id + ".wav")));
    EXPECT_FALSE(fs::exists(audio_file_path(e.id + ".raw")));
    EXPECT_EQ(js("widget", main_line), error + " ");
    EXPECT_EQ(text("widget", "#pill .sub"), "nothing was recorded");
    ASSERT_TRUE(wait_text("history", card(e.id) + " .err", error, 5s)) << text("history", "#root");
    EXPECT_EQ(text("history", card(e.id) + " .text.empty"), "no transcript — nothing was recorded");
    EXPECT_EQ(text("history", card(e.id) + " .kept"), "<none>");
    EXPECT_EQ(buttons(e.id), json({"Copy off", "Paste off", "Transcribe again off", "Delete on"}));
  };

  click("widget", "#pill .label");
  ASSERT_TRUE(harness->wait_js("widget", pill_class, "\"pill error\"", 5s))
      << text("widget", "#pill");
  const std::string said = js("widget", main_line).get<std::string>();
  EXPECT_EQ(said.rfind("microphone: arecord: ", 0), 0u) << said;
  EXPECT_NE(said.find("audio open error"), std::string::npos) << said;
  expect_nothing_recorded(said.substr(0, said.size() - 1));
  auto shot = harness->snapshot("widget", "widget-no-microphone");
  ASSERT_TRUE(shot) << shot.error();

  const fs::path fifo = root() / "silent-mic.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  use_file_microphone(root(), fifo);  // nobody ever writes into it
  click("widget", "#pill .label");
  ASSERT_TRUE(harness->wait_js("widget", pill_class, "\"pill recording\"", 5s));
  click("widget", "#pill .label");
  ASSERT_TRUE(harness->pump_until(
      [&] {
        const auto list = load_history();
        return list.size() == 2 && list.back().status == EntryStatus::Failed;
      },
      10s));
  ASSERT_TRUE(harness->wait_js("widget", pill_class, "\"pill error\"", 5s));
  expect_nothing_recorded(kNothingRecorded);
}

TEST_F(PagesHistoryTest, DeleteRemovesTheEntryAndItsRecording) {
  const uint64_t now = wall_clock_ms();
  Entry older = fixture_entry("1001", now - 120000, EntryStatus::Done, "first words");
  older.audio = "1001.wav";
  Entry newer = fixture_entry("1002", now - 60000, EntryStatus::Done, "second words");
  newer.audio = "1002.wav";
  write_history({older, newer});
  start();
  open_from_widget("history");
  ASSERT_TRUE(wait_text("history", card("1002") + " .text", "second words"));
  // Newest first.
  EXPECT_EQ(js("history",
               "return [...document.querySelectorAll('.entry .text')].map((t) => t.textContent);"),
            json({"second words", "first words"}));

  click("history", button_of("1002", "delete"));
  EXPECT_TRUE(
      harness->wait_js("history", "return document.querySelectorAll('.entry').length;", "1"));
  EXPECT_EQ(text("history", ".entry .text"), "first words");
  EXPECT_FALSE(fs::exists(audio_file_path("1002.wav")));
  EXPECT_TRUE(fs::exists(audio_file_path("1001.wav")));
  const auto left = load_history();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "1001");
  // No toast for a delete.
  EXPECT_EQ(js("history", "return document.querySelector('#toast.show') === null;"), true);
}

TEST_F(PagesHistoryTest, ClearAllIsConfirmedThroughTheDialog) {
  const uint64_t now = wall_clock_ms();
  Entry a = fixture_entry("2001", now - 90000, EntryStatus::Done, "kept until cleared");
  a.audio = "2001.wav";
  Entry b = fixture_entry("2002", now - 30000, EntryStatus::Failed, "");
  b.error = "transcriber timed out after 45s";
  b.audio = "2002.wav";
  write_history({a, b});
  const std::string before = slurp(history_path());
  start();
  log_dialogs();
  open_from_widget("history");
  ASSERT_TRUE(wait_text("history", card("2001") + " .text", "kept until cleared"));

  // Declined with Escape: nothing changes.
  answer_clear_all("Escape");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].first, WEBKIT_SCRIPT_DIALOG_CONFIRM);
  EXPECT_EQ(dialogs.shown[0].second, "Delete all history and saved recordings?");
  EXPECT_TRUE(
      harness->wait_js("history", "return document.querySelectorAll('.entry').length;", "2"));
  harness->pump_for(2500ms);  // past a refresh
  EXPECT_EQ(slurp(history_path()), before);
  EXPECT_TRUE(fs::exists(audio_file_path("2001.wav")));
  EXPECT_TRUE(fs::exists(audio_file_path("2002.wav")));
  EXPECT_EQ(js("history", "return document.querySelectorAll('.entry').length;"), 2);

  // Confirmed with Return: everything goes.
  answer_clear_all("Return");
  EXPECT_TRUE(
      wait_text("history", ".empty-state", "Nothing dictated yet.Press your hotkey and speak."));
  EXPECT_EQ(text("history", "#clear"), "<none>");
  EXPECT_EQ(load_history().size(), 0u);
  EXPECT_FALSE(fs::exists(audio_file_path("2001.wav")));
  EXPECT_FALSE(fs::exists(audio_file_path("2002.wav")));
}

TEST_F(PagesHistoryTest, AnEntryWhoseTimeCannotBeShownLeavesTheRestWorking) {
  const uint64_t now = wall_clock_ms();
  // From a hand-edited or foreign history: the largest time the file takes.
  Entry odd =
      fixture_entry("18446744073709551615", UINT64_MAX, EntryStatus::Done, "from another machine");
  odd.seconds = 3;
  const Entry normal = fixture_entry("5001", now - 60000, EntryStatus::Done, "an ordinary entry");
  write_history({normal, odd});
  start();
  log_dialogs();
  open_from_widget("history");
  ASSERT_TRUE(
      harness->wait_js("history", "return document.querySelectorAll('.entry').length;", "2"))
      << text("history", "#root");
  js("history",
     "window.rejections = [];"
     "addEventListener('unhandledrejection', (e) => rejections.push(String(e.reason)));");
  const std::string times =
      "return [...document.querySelectorAll('.meta span:nth-child(2)')].map((s) => s.textContent);";
  const json shown = js("history", times);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "time unknown");
  EXPECT_TRUE(
      std::regex_match(shown[1].get<std::string>(), std::regex("^[0-9]{2}:[0-9]{2}( [AP]M)?$")))
      << shown;
  EXPECT_EQ(text("history", card(odd.id) + " .meta"), "donetime unknown· 3s");
  EXPECT_EQ(text("history", "#clear"), "Clear all");

  // A refresh draws it again beside a new entry.
  const Entry later = fixture_entry("5002", now, EntryStatus::Done, "a later entry");
  write_history({normal, odd, later});
  ASSERT_TRUE(wait_text("history", card(later.id) + " .text", "a later entry", 10s));
  EXPECT_EQ(js("history", times)[1], "time unknown");

  // Its buttons work, and so does Clear all.
  run_with_input("xclip -selection clipboard -i >/dev/null 2>&1", "from another program");
  click("history", button_of(odd.id, "copy"));
  EXPECT_TRUE(wait_text("history", "#toast.show", "Copied to clipboard"));
  EXPECT_TRUE(harness->pump_until([&] { return clipboard() == "from another machine"; }, 5s))
      << clipboard();
  click("history", button_of(normal.id, "delete"));
  EXPECT_TRUE(
      harness->wait_js("history", "return document.querySelectorAll('.entry').length;", "2"));
  answer_clear_all("Return");
  EXPECT_TRUE(
      wait_text("history", ".empty-state", "Nothing dictated yet.Press your hotkey and speak."));
  EXPECT_EQ(load_history().size(), 0u);
  EXPECT_EQ(js("history", "return rejections;"), json::array());
}

TEST_F(PagesHistoryTest, AHiddenWindowsPageLoadsNothingUntilItIsShown) {
  const uint64_t now = wall_clock_ms();
  write_history({fixture_entry("4001", now - 60000, EntryStatus::Done, "said before the start")});
  start();
  const std::string cards = "return document.querySelectorAll('.entry').length;";
  EXPECT_EQ(js("history", "return document.visibilityState;"), "hidden");
  harness->pump_for(2500ms);  // past a refresh
  EXPECT_EQ(js("history", cards), 0);

  open_from_widget("history");
  ASSERT_TRUE(wait_text("history", card("4001") + " .text", "said before the start"));

  // Minimized, the page is hidden again and stops; restored, it shows what
  // changed meanwhile.
  gtk_window_iconify(harness->gtk().gtk_window("history"));
  ASSERT_TRUE(harness->wait_js("history", "return document.visibilityState;", "\"hidden\""));
  ASSERT_TRUE(delete_entry("4001"));
  harness->pump_for(2500ms);
  EXPECT_EQ(js("history", cards), 1);
  ASSERT_TRUE(harness->app().unminimize("history"));
  EXPECT_TRUE(
      wait_text("history", ".empty-state", "Nothing dictated yet.Press your hotkey and speak."));
}

TEST_F(PagesHistoryTest, OneCardOfEachStatus) {
  const uint64_t now = wall_clock_ms();
  std::vector<Entry> entries;
  Entry interrupted =
      fixture_entry("3001", now - 26 * 3600 * 1000ull, EntryStatus::Interrupted, "");
  interrupted.seconds = 125;
  interrupted.audio = "3001.wav";
  entries.push_back(interrupted);
  Entry failed = fixture_entry("3002", now - 40 * 60000, EntryStatus::Failed, "");
  failed.seconds = 7;
  failed.error = "transcriber returned garbage: Segmentation fault";
  failed.audio = "3002.wav";
  entries.push_back(failed);
  Entry done = fixture_entry("3003", now - 12 * 60000, EntryStatus::Done,
                             "Send the draft to Anna & Bo before <noon>, please.");
  done.seconds = 4;
  done.delivered = "pasted";
  done.audio = "3003.wav";
  entries.push_back(done);
  Entry transcribing = fixture_entry("3004", now - 2 * 60000, EntryStatus::Transcribing, "");
  transcribing.seconds = 9;
  transcribing.audio = "3004.wav";
  entries.push_back(transcribing);
  // While it records, the recording is not a WAV yet.
  Entry recording = fixture_entry("3005", now - 5000, EntryStatus::Recording, "");
  recording.audio = "3005.wav";
  entries.push_back(recording);
  write_history(entries);
  fs::remove(audio_file_path("3005.wav"));
  start();
  open_from_widget("history");
  ASSERT_TRUE(
      harness->wait_js("history", "return document.querySelectorAll('.entry').length;", "5"));

  const struct {
    const char* id;
    const char* status;
    uint32_t colour;
    const char* placeholder;
    bool attention;
  } cases[] = {
      {"3005", "recording", 0xc9a0ff, "in progress…", false},
      {"3004", "transcribing", 0xc9a0ff, "in progress…", false},
      {"3003", "done", 0x43d17e, "", false},
      {"3002", "failed", 0xffb02e, "no transcript — the audio is saved", true},
      {"3001", "interrupted", 0xffb02e, "no transcript — the audio is saved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string badge = card(c.id) + " .badge";
    EXPECT_EQ(text("history", badge), c.status);
    EXPECT_EQ(style("history", badge, "color"), rgb(c.colour));
    EXPECT_EQ(style("history", badge, "text-transform"), "uppercase");
    EXPECT_EQ(text("history", card(c.id) + " .text.empty"),
              *c.placeholder ? c.placeholder : "<none>");
    EXPECT_EQ(needs_attention(c.id), c.attention);
    const std::string border = style("history", card(c.id), "border-top-color");
    EXPECT_EQ(border.rfind(c.attention ? "rgba(255, 176, 46, 0.5" : "rgba(255, 255, 255, 0.06", 0),
              0u)
        << border;
  }
  // Today's entries show the time alone, the one from yesterday its date.
  const json times = js("history",
                        "return [...document.querySelectorAll('.meta span:nth-child(2)')]"
                        ".map((s) => s.textContent);");
  ASSERT_EQ(times.size(), 5u);
  EXPECT_TRUE(
      std::regex_match(times[0].get<std::string>(), std::regex("^[0-9]{2}:[0-9]{2}( [AP]M)?$")))
      << times;
  EXPECT_TRUE(
      std::regex_match(times[4].get<std::string>(),
                       std::regex("^[A-Z][a-z]{2} [0-9]{1,2},? [0-9]{2}:[0-9]{2}( [AP]M)?$")))
      << times;
  EXPECT_EQ(text("history", card("3001") + " .meta"),
            "interrupted" + times[4].get<std::string>() + "· 2m 5saudio kept");
  EXPECT_EQ(text("history", card("3003") + " .meta"),
            "done" + times[2].get<std::string>() + "· 4s· pastedaudio kept");

  EXPECT_EQ(text("history", card("3005") + " .meta").find("audio kept"), std::string::npos);

  // The five cards are taller than the window: the whole page.
  auto shot =
      harness->snapshot("history", "history-statuses", 15s, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_GT(shot->height, 640);
  // The page's own background, opaque.
  EXPECT_EQ(shot->pixel(3, 3), (std::array<uint8_t, 4>{0x14, 0x11, 0x1c, 255}));
}

}  // namespace
}  // namespace tv::test
