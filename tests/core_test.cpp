/*
 * Drives a Core through dictations, with a script standing in for arecord and fakes behind
 * transcription and delivery. Tests send presses as coroutines, through run() when the reply is
 * wanted at once or through co_spawn when two actions must overlap, then compare the reply, the
 * core's phase, the history entry and the payloads sent to the widget. The phase and the widget
 * part ways at the end of a dictation: the core is idle as soon as the reply is there, while the
 * widget keeps the outcome for some seconds before its idle payload. Core and recorder fields are
 * read under their own locks, since the runtime works on them meanwhile.
 */
#include "core/core.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "history/history.h"
#include "support/core_fixture.h"
#include "support/services.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreTest;

// Copies the phase under its lock. The copy can be out of date once the lock is released, so tests
// with an action still in flight poll it instead of reading it once.
Phase phase_of(Core& core) {
  std::lock_guard<std::mutex> hold(core.phase_lock);
  return core.phase;
}

TEST_F(CoreTest, PressSpeakPressEndsDoneAndReturnsToIdleAfterSixSeconds) {
  const json started = start_and_wait();
  EXPECT_EQ(started, (json{{"ok", true}, {"phase", "recording"}}));
  EXPECT_EQ(phase_of(*core), Phase::Recording);
  auto list = load_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, EntryStatus::Recording);
  EXPECT_TRUE(fs::is_directory(home() / ".local/share/tellanvoss/audio"));
  std::this_thread::sleep_for(100ms);

  const json stopped = run(toggle(core));
  ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped;
  const json done = {
      {"delivered", "pasted"}, {"phase", "done"}, {"seconds", 0}, {"text", "Hello there."}};
  EXPECT_EQ(stopped, (json{{"ok", true}, {"state", done}, {"text", "Hello there."}}));
  // Comparing the dumped text also pins the key order and the lack of spaces, which the comparison
  // of json values above cannot see.
  EXPECT_EQ(
      dump_json(stopped),
      R"({"ok":true,"state":{"delivered":"pasted","phase":"done","seconds":0,"text":"Hello there."},"text":"Hello there."})");
  // The phase is idle already, although the widget gets its idle payload only six seconds later.
  EXPECT_EQ(phase_of(*core), Phase::Idle);
  {
    std::lock_guard<std::mutex> hold(core->last_lock);
    EXPECT_EQ(core->last, done);
  }
  list = load_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, EntryStatus::Done);
  EXPECT_EQ(list[0].text, "Hello there.");
  EXPECT_EQ(list[0].delivered, "pasted");
  // 32044 bytes are a 44-byte WAV header and 32000 bytes of samples.
  EXPECT_EQ(fs::file_size(audio_file_path(*list[0].audio)), 32044u);
  ASSERT_EQ(fakes.deliveries.size(), 1u);
  EXPECT_TRUE(fakes.deliveries[0].paste);
  EXPECT_TRUE(fakes.deliveries[0].restore);
  EXPECT_FALSE(fakes.deliveries[0].with_shift);

  // The fourth event is the delayed idle; 7 s leaves one second of slack over the 6 s that the
  // done payload stays up.
  ASSERT_TRUE(app->wait_for(4, 7000ms));
  const auto events = app->events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.label, "widget");
    EXPECT_EQ(e.event, "tv-state");
  }
  EXPECT_EQ(events[0].payload, (json{{"phase", "recording"}}));
  EXPECT_EQ(events[1].payload, (json{{"phase", "busy"}}));
  EXPECT_EQ(events[2].payload, done);
  EXPECT_EQ(events[3].payload, (json{{"phase", "idle"}}));
  // Measured between the two events themselves, so the time spent on the checks above does not
  // count.
  const auto shown = events[3].at - events[2].at;
  EXPECT_GE(shown, 6000ms);
  EXPECT_LT(shown, 6500ms);
  // The sequence number rises by one per payload, so 4 also rules out one that was numbered but
  // not received.
  EXPECT_EQ(core->emit_seq.load(), 4u);
}

// `seconds` is the recording's whole seconds, rounded down, alike in the
// entry, the done payload and the transcriber's argument. The entry's atMs
// is the wall clock at the start, and its id that number.
TEST_F(CoreTest, SecondsAreWholeSecondsOfTheRecordingEverywhere) {
  // The pair sits on both sides of a whole second: 2900 ms must give 2, where rounding to nearest
  // would give 3, and 3000 ms must give 3. The stop may add up to 99 ms to the first case before
  // its result changes.
  const std::pair<std::chrono::milliseconds, uint64_t> cases[] = {{2900ms, 2}, {3000ms, 3}};
  for (const auto& [recorded, seconds] : cases) {
    // The clock is read on both sides of the start, so atMs can be checked as a range without a
    // fake clock.
    const uint64_t before = wall_clock_ms();
    start_and_wait();
    const uint64_t after = wall_clock_ms();
    {
      // As if the recorder had run that long (the stop itself adds a few ms).
      std::lock_guard<std::mutex> hold(core->recorder->lock);
      // Moving the start time back makes the recording look long without waiting. The capture must
      // exist here, which holds because start_and_wait has returned and nothing has stopped it
      // yet.
      core->recorder->capture->started_at = std::chrono::steady_clock::now() - recorded;
    }
    const json stopped = run(toggle(core));
    ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped;
    EXPECT_EQ(stopped["state"]["seconds"], seconds) << recorded.count();
    EXPECT_EQ(app->payloads("tv-state").back()["seconds"], seconds);
    EXPECT_EQ(fakes.transcribe_seconds.back(), seconds);
    const Entry e = load_history().back();
    EXPECT_EQ(e.seconds, seconds);
    EXPECT_GE(e.atMs, before);
    EXPECT_LE(e.atMs, after);
    EXPECT_EQ(e.id, std::to_string(e.atMs));
  }
}

// The recorder's stop failing (its file cannot be read, or the WAV cannot be
// written) fails the dictation with that text: the entry, the reply and the
// widget say so, and nothing is transcribed.
TEST_F(CoreTest, CaptureStopFailuresFailTheDictation) {
  // The first body makes a directory where the raw file belongs, so reading it fails. The second
  // writes good samples but puts a directory at the WAV's name, which is the raw name with its
  // suffix swapped. Both then sleep, so it is the stop that ends the dictation and not a recorder
  // that exits by itself.
  struct Case {
    const char* recorder;  // stand-in arecord body; its last argument is the raw file
    std::string error;
  } cases[] = {
      {"mkdir -p \"${12}\"; exec sleep 600", "read capture: Is a directory (os error 21)"},
      {"head -c 32000 /dev/zero > \"${12}\"; mkdir -p \"${12%.raw}.wav\"; exec sleep 600",
       "write wav: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    standin("arecord", c.recorder);
    ASSERT_EQ(run(toggle(core)), (json{{"ok", true}, {"phase", "recording"}}));
    const fs::path raw = audio_file_path(load_history().back().id + ".raw");
    // Without this wait the stop could come before the script made anything, and the dictation
    // would fail for another reason than the one under test.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(raw); }, 5000ms));
    std::this_thread::sleep_for(100ms);  // the recorder has done what it does
    EXPECT_EQ(run(toggle(core)), action_error(c.error));
    const Entry e = load_history().back();
    EXPECT_EQ(e.status, EntryStatus::Failed);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(phase_of(*core), Phase::Idle);
    // hasAudio is false in the second case too: the samples were recorded, but no WAV came of
    // them.
    EXPECT_EQ(app->payloads("tv-state").back(),
              (json{{"hasAudio", false}, {"message", c.error}, {"phase", "error"}}));
  }
  // Checked after the loop, so it covers both cases.
  EXPECT_TRUE(fakes.transcribe_seconds.empty());
}

// A recorder that gives up by itself while its dictation records (no
// capture device, a device that went away) ends the dictation at once, with
// no press: the entry is failed with the recorder's reason, what it
// recorded is kept, and the widget is told whether there is audio to retry.
TEST_F(CoreTest, ARecorderThatGivesUpEndsItsDictationAtOnce) {
  struct Case {
    const char* name;
    const char* recorder;
    std::string error;
    bool has_audio;
  } cases[] = {
      {"no device", "echo 'arecord: main:831: audio open error: No such file or directory' >&2; exit 1",
       "microphone: arecord: main:831: audio open error: No such file or directory", false},
      {"device gone after a second",
       "head -c 32000 /dev/zero > \"${12}\"; echo 'arecord: read error: No such device' >&2; "
       "exit 1",
       "microphone: arecord: read error: No such device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin("arecord", c.recorder);
    // The app keeps the payloads of earlier cases, so this case's are found from this offset:
    // recording at before, the error at before + 1.
    const size_t before = app->payloads("tv-state").size();
    ASSERT_EQ(run(toggle(core)), (json{{"ok", true}, {"phase", "recording"}}));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until([&] { return app->payloads("tv-state").size() >= before + 2; },
                                 5000ms));
    // The last event is the error just waited for; its own time stamp is used, so the polling
    // interval of wait_until does not add to the measured delay.
    const auto events = app->events();
    const auto noticed = events.back().at - pressed;
    std::cout << c.name << ": noticed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms\n";
    EXPECT_LT(noticed, 3000ms);
    const auto payloads = app->payloads("tv-state");
    EXPECT_EQ(payloads[before], (json{{"phase", "recording"}}));
    EXPECT_EQ(payloads[before + 1],
              (json{{"hasAudio", c.has_audio}, {"message", c.error}, {"phase", "error"}}));
    EXPECT_EQ(phase_of(*core), Phase::Idle);
    const Entry e = load_history().back();
    EXPECT_EQ(e.status, EntryStatus::Failed);
    EXPECT_EQ(e.error, c.error);
    // The entry names an audio file in both cases, so whether there is audio shows only on disk.
    // With one second of samples the WAV must have been written even though the recorder failed.
    EXPECT_EQ(fs::exists(audio_file_path(*e.audio)), c.has_audio);
    if (c.has_audio) {
      EXPECT_EQ(fs::file_size(audio_file_path(*e.audio)), 32044u);
    }
    // The raw file is gone in both cases, whether or not a WAV was made from it.
    EXPECT_FALSE(fs::exists(audio_file_path(e.id + ".raw")));
    {
      // The recorder's failure must clear the current recording as a stop would, because no press
      // comes to do it.
      std::lock_guard<std::mutex> hold(core->current_lock);
      EXPECT_FALSE(core->current_recording.has_value());
    }
    // The next press starts a new dictation.
    EXPECT_EQ(run(stop_and_transcribe(core)), action_error("not recording"));
  }
  EXPECT_TRUE(fakes.transcribe_seconds.empty());
}

// At its 600 s limit the recorder ends with status 0: that is no failure,
// and the dictation records until it is stopped, keeping all it recorded.
TEST_F(CoreTest, ARecorderAtItsLimitLeavesTheDictationRecording) {
  // The script creates this marker after its samples, so once it exists all 32000 bytes are
  // written and only the exit is left.
  const fs::path ended = root() / "recorder-ended";
  standin("arecord", "head -c 32000 /dev/zero > \"${12}\"; : > '" + ended.string() + "'; exit 0");
  ASSERT_TRUE(run(toggle(core))["ok"].get<bool>());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(ended); }, 5000ms));
  // Several looks at the ended recorder change nothing.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(phase_of(*core), Phase::Recording);
  // Still a single payload: the recorder's exit sent the widget neither an error nor a busy.
  EXPECT_EQ(app->payloads("tv-state"), (std::vector<json>{{{"phase", "recording"}}}));
  const json stopped = run(toggle(core));
  ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped;
  EXPECT_EQ(load_history().back().status, EntryStatus::Done);
  EXPECT_EQ(fs::file_size(audio_file_path(*load_history().back().audio)), 32044u);
}

// Two presses in quick succession, before the recorder wrote a sample: an
// empty recording, failed with its reason, with no audio claimed.
TEST_F(CoreTest, AQuickDoublePressIsAnEmptyRecordingWithItsReason) {
  // This recorder runs but never creates its raw file, so the result does not depend on how fast
  // the second press comes.
  standin("arecord", "exec sleep 600");
  ASSERT_TRUE(run(toggle(core))["ok"].get<bool>());
  EXPECT_EQ(run(toggle(core)), action_error(kNothingRecorded));
  const Entry e = load_history().back();
  EXPECT_EQ(e.status, EntryStatus::Failed);
  EXPECT_EQ(e.error, kNothingRecorded);
  EXPECT_EQ(e.seconds, 0u);
  EXPECT_FALSE(fs::exists(audio_file_path(*e.audio)));
  EXPECT_EQ(app->payloads("tv-state").back(),
            (json{{"hasAudio", false}, {"message", kNothingRecorded}, {"phase", "error"}}));
  EXPECT_TRUE(fakes.transcribe_seconds.empty());
}

TEST_F(CoreTest, SilenceEndsDoneWithNothingDelivered) {
  // An empty string is a successful transcription without words, unlike a failed Result. It must
  // end as done, skip the delivery and be recorded as "nothing".
  fakes.transcript = std::string();
  start_and_wait();
  const json stopped = run(toggle(core));
  EXPECT_EQ(stopped["text"], "");
  EXPECT_EQ(stopped["state"]["delivered"], "nothing");
  EXPECT_TRUE(fakes.deliveries.empty());
  const auto list = load_history();
  EXPECT_EQ(list[0].status, EntryStatus::Done);
  EXPECT_EQ(list[0].delivered, "nothing");
  EXPECT_EQ(list[0].text, "");
}

TEST_F(CoreTest, FailuresMarkTheEntryAndKeepLast) {
  // The cases fail at different stages. A failed transcription leaves no text to keep; a failed
  // delivery comes after the transcript exists, so the entry keeps the words and the error says
  // where to find them.
  struct Case {
    const char* name;
    Result<std::string> transcript;
    Result<std::string> delivery;
    std::string error;
    std::string kept_text;
  } cases[] = {
      {"transcriber", fail("transcriber timed out"), std::string("pasted"), "transcriber timed out",
       ""},
      {"clipboard", std::string("kept words"), fail("clipboard: no display"),
       "clipboard: no display (transcript is in History)", "kept words"},
  };
  for (auto& c : cases) {
    fakes.transcript = c.transcript;
    fakes.delivery = c.delivery;
    start_and_wait();
    const json stopped = run(toggle(core));
    EXPECT_EQ(stopped, action_error(c.error)) << c.name;
    const Entry e = load_history().back();
    EXPECT_EQ(e.status, EntryStatus::Failed) << c.name;
    EXPECT_EQ(e.error, c.error) << c.name;
    EXPECT_EQ(e.text, c.kept_text) << c.name;
    EXPECT_EQ(phase_of(*core), Phase::Idle);
    // last holds the outcome of a finished dictation, and neither case gets that far, so it stays
    // null throughout. The lock ends with the loop body, before the next dictation starts.
    std::lock_guard<std::mutex> hold(core->last_lock);
    EXPECT_TRUE(core->last.is_null()) << c.name;
  }
  const auto payloads = app->payloads("tv-state");
  // Here hasAudio is true: the recording itself succeeded and only the delivery after it failed.
  EXPECT_EQ(payloads.back(),
            (json{{"hasAudio", true}, {"message", cases[1].error}, {"phase", "error"}}));
}

TEST_F(CoreTest, MissingArecordFailsTheStartAndReturnsToIdleAfterEightSeconds) {
  fs::remove(standins() / "arecord");
  test::set_env("PATH", standins().string());
  const json reply = run(toggle(core));
  const std::string message =
      "arecord: No such file or directory (os error 2). Is a microphone connected?";
  EXPECT_EQ(reply, action_error(message));
  EXPECT_EQ(phase_of(*core), Phase::Idle);
  const auto list = load_history();
  // The failed start still leaves an entry, so the user can see it in the history.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, EntryStatus::Failed);
  EXPECT_EQ(list[0].error, message);
  // Only two payloads are expected, the error and the idle 8 s later; a recording that never began
  // is not announced.
  ASSERT_TRUE(app->wait_for(2, 9000ms));
  const auto events = app->events();
  EXPECT_EQ(events[0].payload,
            (json{{"hasAudio", false}, {"message", message}, {"phase", "error"}}));
  EXPECT_EQ(events[1].payload, (json{{"phase", "idle"}}));
  EXPECT_GE(events[1].at - events[0].at, 8000ms);
}

TEST_F(CoreTest, RefusalsChangeNothing) {
  EXPECT_EQ(run(stop_and_transcribe(core)), action_error("not recording"));
  start_and_wait();
  EXPECT_EQ(run(start_recording(core)), action_error("not idle"));
  EXPECT_EQ(load_history().size(), 1u);
  EXPECT_EQ(phase_of(*core), Phase::Recording);
  // The refused start must leave the running recording usable, which this successful stop shows.
  EXPECT_TRUE(run(stop_and_transcribe(core))["ok"].get<bool>());
}

// Two clocks are at work. The fakes' clock is moved by hand to age the busy phase, while the 1500
// ms transcription runs in real time and must outlast everything up to the second start. The steps
// add up to 30, 90 and 91 s: at exactly 90 the press is still refused, at 91 it resets the phase.
TEST_F(CoreTest, StuckBusyIsResetAfterNinetyOneSecondsWithoutDisturbingTheNextDictation) {
  fakes.transcribe_delay = 1500ms;
  start_and_wait();
  auto first_stop =
      boost::asio::co_spawn(rt->executor(), stop_and_transcribe(core), boost::asio::use_future);
  // Polls for at most about a second, so a stop that never gets busy fails the next assertion
  // instead of hanging the test.
  for (int i = 0; i < 200 && phase_of(*core) != Phase::Busy; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(phase_of(*core), Phase::Busy);
  fakes.move_clock(30s);
  EXPECT_EQ(run(toggle(core)), action_error("still transcribing"));
  fakes.move_clock(60s);
  EXPECT_EQ(run(toggle(core)), action_error("still transcribing"));  // 90 s
  fakes.move_clock(1s);
  testing::internal::CaptureStderr();
  // The press that resets the phase starts no recording; it answers with an error, and the next
  // press begins anew.
  EXPECT_EQ(run(toggle(core)), action_error("recovered from a stuck transcription"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] busy phase stuck \u2014 resetting to idle\n");
  EXPECT_EQ(app->payloads("tv-state").back(), (json{{"phase", "idle"}}));
  EXPECT_EQ(phase_of(*core), Phase::Idle);

  // A new dictation begins while the old transcription still runs.
  EXPECT_TRUE(start_and_wait()["ok"].get<bool>());
  // The old transcription ends while the new dictation records. It may finish its own entry but
  // must not set the phase to idle, or the new recording could no longer be stopped.
  const json late = first_stop.get();
  EXPECT_TRUE(late["ok"].get<bool>());  // the late end completes its own entry
  EXPECT_EQ(phase_of(*core), Phase::Recording);
  fakes.transcribe_delay = 0ms;
  EXPECT_TRUE(run(toggle(core))["ok"].get<bool>());
  EXPECT_EQ(phase_of(*core), Phase::Idle);
  for (const auto& e : load_history()) EXPECT_EQ(e.status, EntryStatus::Done);
}

// Nothing fixes which of the two actions runs first, so thirty rounds give both orders a chance.
// What has to hold after either is an idle phase with an empty capture slot.
TEST_F(CoreTest, AStopRacingAPendingStartNeverOrphansTheRecorder) {
  for (int round = 0; round < 30; ++round) {
    auto start =
        boost::asio::co_spawn(rt->executor(), start_recording(core), boost::asio::use_future);
    auto stop =
        boost::asio::co_spawn(rt->executor(), stop_and_transcribe(core), boost::asio::use_future);
    const json started = start.get();
    const json stopped = stop.get();
    // If the stop came first it was refused and the start went on to record, so that recording is
    // ended here.
    if (phase_of(*core) == Phase::Recording) run(stop_and_transcribe(core));
    ASSERT_EQ(phase_of(*core), Phase::Idle) << round;
    std::lock_guard<std::mutex> hold(core->recorder->lock);
    ASSERT_FALSE(core->recorder->capture.has_value()) << round << started << stopped;
  }
  // After all the races the recorder must still be able to complete a normal dictation.
  EXPECT_TRUE(run(start_recording(core))["ok"].get<bool>());
  std::this_thread::sleep_for(100ms);  // the stand-in recorder writes its file
  const json last = run(stop_and_transcribe(core));
  EXPECT_TRUE(last["ok"].get<bool>()) << last;
}

// A start held inside capture_start (by holding the capture slot) and a
// stop sent meanwhile; the slot is released once the stop has taken the
// phase over.
struct StartThenStop {
  std::future<json> start, stop;
  Phase before_stop, after_stop;  // the phase seen before and after the stop came
};
// Works because the start sets the phase to Recording before it needs the capture slot: the start
// blocks on the slot, the stop then turns the phase to Busy, and the slot is freed when this
// function returns. Both polls give up after about a second, so callers must check the two phases
// before they trust the scenario.
StartThenStop start_then_stop_while_starting(Runtime& rt, const CorePtr& core,
                                             std::chrono::milliseconds hold_after) {
  std::unique_lock<std::mutex> slot(core->recorder->lock);
  StartThenStop both;
  both.start = boost::asio::co_spawn(rt.executor(), start_recording(core), boost::asio::use_future);
  for (int i = 0; i < 200 && phase_of(*core) != Phase::Recording; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  both.before_stop = phase_of(*core);
  both.stop =
      boost::asio::co_spawn(rt.executor(), stop_and_transcribe(core), boost::asio::use_future);
  for (int i = 0; i < 200 && phase_of(*core) != Phase::Busy; ++i) std::this_thread::sleep_for(5ms);
  both.after_stop = phase_of(*core);
  // Keeps the start blocked a little longer, so a stop that announced busy without waiting for the
  // start would be seen doing so first.
  std::this_thread::sleep_for(hold_after);
  return both;
}

TEST_F(CoreTest, AStopDuringAPendingStartIsAnnouncedAfterTheStartsRecording) {
  auto [start, stop, before_stop, after_stop] = start_then_stop_while_starting(*rt, core, 100ms);
  ASSERT_EQ(before_stop, Phase::Recording);
  ASSERT_EQ(after_stop, Phase::Busy);
  EXPECT_TRUE(start.get()["ok"].get<bool>());
  stop.get();
  EXPECT_EQ(phase_of(*core), Phase::Idle);

  // The widget's last word before the outcome is "busy", never "recording".
  const auto payloads = app->payloads("tv-state");
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], (json{{"phase", "recording"}}));
  EXPECT_EQ(payloads[1], (json{{"phase", "busy"}}));
}

// The stop has already taken the phase to Busy when the start fails, so it has no recording to
// transcribe. Both replies carry the start's error, and the phase must still find its way back to
// idle.
TEST_F(CoreTest, AStopDuringAPendingStartThatFailsAnswersWithTheStartsError) {
  fs::remove(standins() / "arecord");
  test::set_env("PATH", standins().string());
  auto [start, stop, before_stop, after_stop] = start_then_stop_while_starting(*rt, core, 0ms);
  ASSERT_EQ(after_stop, Phase::Busy);
  const std::string message =
      "arecord: No such file or directory (os error 2). Is a microphone connected?";
  EXPECT_EQ(start.get(), action_error(message));
  EXPECT_EQ(stop.get(), action_error(message));
  EXPECT_EQ(phase_of(*core), Phase::Idle);
  {
    // The busy time has to be cleared along with the phase, though no transcription ever ran.
    std::lock_guard<std::mutex> hold(core->busy_lock);
    EXPECT_FALSE(core->busy_since.has_value());
  }
  // The widget shows the start's error, and nothing after it but the idle.
  std::this_thread::sleep_for(200ms);
  // The vector holds one payload: neither recording nor busy was sent for a start that failed.
  EXPECT_EQ(app->payloads("tv-state"),
            (std::vector<json>{{{"hasAudio", false}, {"message", message}, {"phase", "error"}}}));
  const auto list = load_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].error, message);
}

// An event sink that takes its time over payloads marked "slow".
class SlowApp : public test::RecordingApp {
 public:
  // Sleeps before it records, so a payload sent 30 ms later would overtake the slow one if the
  // core let two emissions run at once.
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    if (payload.contains("slow")) std::this_thread::sleep_for(150ms);
    RecordingApp::emit_to(label, event, payload);
  }
};

TEST_F(CoreTest, PayloadsReachTheWidgetInTheirNumberOrder) {
  auto slow = std::make_shared<SlowApp>();
  // The fixture's core is replaced by one that reports to the slow sink, so the payloads are read
  // from there and not from app.
  core = make_core(*rt, slow, default_settings(), fakes.services());
  uint64_t slow_seq = 0;
  std::thread sender([&] {
    slow_seq = emit_state(*core, json{{"phase", "busy"}, {"slow", true}});
  });
  // Gives the other thread time to be inside the slow emission when the second one is sent.
  std::this_thread::sleep_for(30ms);
  const uint64_t fast_seq = emit_state(*core, json{{"phase", "recording"}});
  sender.join();
  const auto payloads = slow->payloads("tv-state");
  ASSERT_EQ(payloads.size(), 2u);
  // The order is compared with the returned numbers instead of being fixed, because a late thread
  // may let the fast payload take its number first.
  EXPECT_EQ(payloads[0].contains("slow"), slow_seq < fast_seq) << slow_seq << " " << fast_seq;
}

// An error stays up for 8 s. The first one's idle would fall due at 8 s, but the dictation at 3 s
// cancels it, and the second error's idle follows at 3 + 8 = 11 s.
TEST_F(CoreTest, ErrorsAtZeroAndThreeSecondsGiveOneIdleAtEleven) {
  fakes.transcript = fail("no engine");
  const auto t0 = std::chrono::steady_clock::now();
  start_and_wait();
  run(toggle(core));
  std::this_thread::sleep_for(3000ms);
  start_and_wait();
  run(toggle(core));
  // One second longer than the error is shown, so the second idle has arrived and a stray first
  // one would be counted too.
  std::this_thread::sleep_for(9000ms);
  const auto events = app->events();
  size_t idles = 0;
  for (const auto& e : events) {
    if (e.payload == json{{"phase", "idle"}}) {
      ++idles;
      EXPECT_GE(e.at - t0, 11000ms);
    }
  }
  EXPECT_EQ(idles, 1u);
}

TEST_F(CoreTest, ANewDictationTwoSecondsAfterDoneCancelsTheIdle) {
  start_and_wait();
  run(toggle(core));
  std::this_thread::sleep_for(2000ms);
  run(toggle(core));  // recording again
  // 2000 + 4500 ms is 6.5 s after the done payload, past the 6 s at which its idle would have
  // come.
  std::this_thread::sleep_for(4500ms);
  const auto payloads = app->payloads("tv-state");
  EXPECT_EQ(payloads.back(), (json{{"phase", "recording"}}));
  for (const auto& p : payloads) EXPECT_NE(p, (json{{"phase", "idle"}}));
}

TEST_F(CoreTest, PasteComboAndSettingsAreReadOncePerDictation) {
  // The shift combination needs an exact match: other letter case or a trailing space counts as no
  // shift, just as ctrl-v does.
  const std::pair<const char*, bool> combos[] = {
      {"ctrl-shift-v", true}, {"CTRL-SHIFT-V", false}, {"ctrl-shift-v ", false}, {"ctrl-v", false}};
  for (const auto& [combo, shift] : combos) {
    Settings s = default_settings();
    s.pasteCombo = combo;
    // Turning autoPaste off still delivers the text; it reaches the delivery with paste set to
    // false.
    s.autoPaste = false;
    s.model = "tiny";
    replace_settings(*core, s);
    start_and_wait();
    const json stopped = run(toggle(core));
    ASSERT_TRUE(stopped["ok"].get<bool>()) << combo << ": " << stopped;
    EXPECT_EQ(fakes.deliveries.back().with_shift, shift) << combo;
    EXPECT_FALSE(fakes.deliveries.back().paste);
    EXPECT_EQ(fakes.transcribe_models.back(), "tiny");
  }
}

TEST_F(CoreTest, WithoutAWidgetEveryActionStillCompletes) {
  core = make_core(*rt, nullptr, default_settings(), fakes.services());
  EXPECT_TRUE(start_and_wait()["ok"].get<bool>());
  EXPECT_TRUE(run(toggle(core))["ok"].get<bool>());
  // Recording, busy and done are numbered even with no app to receive them. The idle would be the
  // fourth, but it is not due yet.
  EXPECT_EQ(core->emit_seq.load(), 3u);
}

// Eight threads send 15 toggles each, 120 in all, with pauses of 0, 1 or 2 ms. The replies are
// ignored because many presses must be refused; what counts is the state once things settle.
TEST_F(CoreTest, ManyTogglesFromManyThreadsLeaveEveryEntryFinal) {
  fakes.transcribe_delay = 2ms;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        run(toggle(core));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  // An odd number of accepted presses leaves a recording open, so it is stopped here, while a busy
  // phase is just waited for, up to about 2 s in all.
  for (int i = 0; i < 400 && phase_of(*core) != Phase::Idle; ++i) {
    if (phase_of(*core) == Phase::Recording) run(toggle(core));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(phase_of(*core), Phase::Idle);
  {
    std::lock_guard<std::mutex> hold(core->recorder->lock);
    EXPECT_FALSE(core->recorder->capture.has_value());
  }
  const auto list = load_history();
  ASSERT_FALSE(list.empty());
  for (const auto& e : list) {
    // Failed is a proper end here, since a press soon after the start can find nothing recorded.
    // An entry still marked as recording would mean a lost dictation.
    EXPECT_TRUE(e.status == EntryStatus::Done || e.status == EntryStatus::Failed) << e.id;
    if (e.status == EntryStatus::Done) {
      EXPECT_TRUE(fs::exists(audio_file_path(*e.audio))) << e.id;
    }
  }
  // No recorder is left running.
  const auto ps = test::run_command("pgrep -f '^sleep 600' -P " + std::to_string(getpid()));
  EXPECT_EQ(ps.output, "");
}

}  // namespace
}  // namespace tv
