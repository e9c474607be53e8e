/*
 * Exercises what can be done with a stored history entry, transcribing it again or delivering its
 * text, and the status report. Entries are first saved to the history file; an action then runs to
 * its end, and its JSON reply is compared together with the file and the calls the fakes recorded.
 * The fakes for the engine and the clipboard answer with whatever the test assigned last, so each
 * assignment has to come before the action it is meant for.
 */
#include "core/history_actions.h"

#include <gtest/gtest.h>

#include "history/history.h"
#include "history/wav.h"
#include "support/core_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::CoreTest;

class HistoryActionsTest : public CoreTest {
 protected:
  // One second of sound is 32000 bytes, 16000 samples of two bytes each. With wav_seconds 0 the
  // entry still names a recording, but none is written, which is how an entry with lost audio is
  // made.
  Entry stored(uint64_t id, EntryStatus status, const std::string& text, size_t wav_seconds) {
    Entry e = new_entry(id);
    e.status = status;
    e.text = text;
    if (wav_seconds > 0) {
      EXPECT_TRUE(write_wav_file(audio_file_path(*e.audio), std::string(wav_seconds * 32000, 'x')));
    }
    return e;
  }
};

TEST_F(HistoryActionsTest, RetryTranscribesAgainAndLeavesThePhaseAlone) {
  Entry interrupted = stored(1, EntryStatus::Interrupted, "", 120);
  interrupted.error = "interrupted \u2014 the recording was recovered, press Transcribe again";
  Entry failed = stored(2, EntryStatus::Failed, "old words", 1);
  // The stored length differs from the one second in the WAV on purpose: the retry is expected to
  // pass on 7, so the file's length is used when the entry has none.
  failed.seconds = 7;
  Entry gone = stored(3, EntryStatus::Done, "t", 0);
  ASSERT_TRUE(save_history({interrupted, failed, gone}).ok());

  fakes.transcript = std::string("fresh words");
  EXPECT_EQ(run(retry_entry(core, "1")), (json{{"ok", true}, {"text", "fresh words"}}));
  Entry after = *get_history_entry("1");
  EXPECT_EQ(after.status, EntryStatus::Done);
  EXPECT_EQ(after.text, "fresh words");
  EXPECT_FALSE(after.error.has_value());
  // A recovered entry has no length; its limit comes from the WAV (120 s).
  EXPECT_EQ(fakes.transcribe_seconds.back(), 120u);

  // A failed retry replaces status and error but keeps the old words.
  fakes.transcript = fail("transcriber timed out");
  EXPECT_EQ(run(retry_entry(core, "2")), action_error("transcriber timed out"));
  after = *get_history_entry("2");
  EXPECT_EQ(after.status, EntryStatus::Failed);
  EXPECT_EQ(after.error, "transcriber timed out");
  EXPECT_EQ(after.text, "old words");
  EXPECT_EQ(fakes.transcribe_seconds.back(), 7u);

  // An empty transcript is a success: the entry moves from failed to done.
  fakes.transcript = std::string();
  EXPECT_EQ(run(retry_entry(core, "2")), (json{{"ok", true}, {"text", ""}}));
  EXPECT_EQ(get_history_entry("2")->status, EntryStatus::Done);

  // Neither refusal below may change the file by a single byte.
  const std::string before = test::slurp(history_path());
  EXPECT_EQ(run(retry_entry(core, "3")),
            action_error("the audio for this entry is no longer on disk"));
  EXPECT_EQ(run(retry_entry(core, "404")), action_error("no such history entry"));
  EXPECT_EQ(test::slurp(history_path()), before);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(core->phase, Phase::Idle);
}

TEST_F(HistoryActionsTest, DeliverUsesTheEntryTextAndNeverChangesTheEntry) {
  // Two spaces count as a transcript and are delivered untrimmed; an entry is refused when its
  // text is empty.
  Entry done = stored(1, EntryStatus::Done, "  ", 0);
  // This differs from the outcome of the delivery below, so a delivery written back to the entry
  // would show in the comparison of the file.
  done.delivered = "copied";
  Entry empty = stored(2, EntryStatus::Failed, "", 0);
  ASSERT_TRUE(save_history({done, empty}).ok());
  Settings s = default_settings();
  s.pasteCombo = "ctrl-shift-v";
  s.restoreClipboard = false;
  // Switched off to show that the argument of the call decides about pasting.
  s.autoPaste = false;
  replace_settings(*core, s);
  const std::string before = test::slurp(history_path());

  fakes.delivery = std::string("pasted");
  EXPECT_EQ(run(deliver_history_entry(core, "1", true)),
            (json{{"delivered", "pasted"}, {"ok", true}}));
  ASSERT_EQ(fakes.deliveries.size(), 1u);
  EXPECT_EQ(fakes.deliveries[0].text, "  ");
  EXPECT_TRUE(fakes.deliveries[0].paste);  // autoPaste is not consulted
  EXPECT_FALSE(fakes.deliveries[0].restore);
  EXPECT_TRUE(fakes.deliveries[0].with_shift);

  fakes.delivery = fail("clipboard: no display");
  EXPECT_EQ(run(deliver_history_entry(core, "1", false)), action_error("clipboard: no display"));
  EXPECT_EQ(run(deliver_history_entry(core, "2", true)),
            action_error("this entry has no transcript yet"));
  EXPECT_EQ(run(deliver_history_entry(core, "9", true)), action_error("no such history entry"));
  EXPECT_EQ(test::slurp(history_path()), before);
}

TEST_F(HistoryActionsTest, StatusReport) {
  // A path may hold bytes that are not UTF-8. The report must still be valid JSON, so the byte
  // 0xFF turns into U+FFFD.
  fakes.python = fs::path("/opt/py/\xFF/python");
  fakes.model_ready = true;
  const std::string written = dump_json(build_status(*core));
  EXPECT_EQ(written, R"({"engine":{"model":"small.en","modelReady":true,"python":"/opt/py/)"
                     "\xEF\xBF\xBD"
                     R"(/python"},"last":null,"phase":"idle","port":7423,)"
                     R"("setup":{"error":null,"running":false,"step":""},"wayland":false})");

  fakes.python.reset();
  fakes.model_ready = false;
  {
    // setup_lock guards setup_status. The block ends before build_status reads the status on this
    // same thread.
    std::lock_guard<std::mutex> hold(core->setup_lock);
    core->setup_status = SetupStatus{false, "failed", "download: boom"};
  }
  const json status = build_status(*core);
  EXPECT_TRUE(status["engine"]["python"].is_null());
  EXPECT_EQ(status["setup"],
            (json{{"error", "download: boom"}, {"running", false}, {"step", "failed"}}));

  // An empty value counts as Wayland because the variable is present, while a value that is not
  // UTF-8 counts as if it were not set.
  struct Case {
    std::optional<std::string> value;
    bool wayland;
  } cases[] = {{std::nullopt, false}, {"", true}, {"wayland-0", true}, {"\xFF", false}};
  for (const auto& c : cases) {
    if (c.value) {
      test::set_env("WAYLAND_DISPLAY", *c.value);
    } else {
      test::unset_env("WAYLAND_DISPLAY");
    }
    EXPECT_EQ(build_status(*core)["wayland"], c.wayland) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tv
