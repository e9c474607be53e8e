#include "core/core.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "common/log.h"
#include "history/history.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

const std::vector<std::string_view> kPhaseNames = {"idle", "recording", "busy"};

constexpr auto kStuckAfter = std::chrono::seconds(91);
constexpr uint64_t kDoneShowsMs = 6000;
constexpr uint64_t kErrorShowsMs = 8000;
// How often a running recorder is looked at, so that one that gives up by
// itself ends its dictation at once rather than at the next press.
constexpr auto kRecorderLookEvery = std::chrono::milliseconds(200);

// Fulfils a start gate on every path out of start_recording, with the
// start's failure text (empty unless `failed` was called).
class GateOpener {
 public:
  explicit GateOpener(std::shared_ptr<std::promise<std::string>> p) : promise_(std::move(p)) {}
  ~GateOpener() {
    if (promise_) promise_->set_value(failure_);
  }
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;

  void failed(std::string message) { failure_ = std::move(message); }

 private:
  std::shared_ptr<std::promise<std::string>> promise_;
  std::string failure_;
};

// Returns the phase to idle, and clears busy_since, only while they still
// belong to this dictation.
void end_dictation(Core& core, uint64_t generation) {
  {
    std::lock_guard<std::mutex> hold(core.phase_lock);
    if (core.generation == generation && core.phase != Phase::Idle) core.phase = Phase::Idle;
  }
  std::lock_guard<std::mutex> hold(core.busy_lock);
  if (core.busy_since && core.busy_since->generation == generation) core.busy_since.reset();
}

void update_if(const std::optional<std::string>& id, const std::function<void(Entry&)>& change) {
  if (id) (void)update_entry(*id, change);
}

// `hasAudio` tells the widget whether the dictation's recording is on disk,
// so that it offers History's retry only when there is something to retry.
json error_payload(const std::string& message, bool has_audio) {
  return json{{"hasAudio", has_audio}, {"message", message}, {"phase", "error"}};
}

std::optional<std::string> take_current_recording(Core& core) {
  std::optional<std::string> id;
  std::lock_guard<std::mutex> hold(core.current_lock);
  id.swap(core.current_recording);
  return id;
}

// The failure end of a dictation that got past its start: the entry is
// failed with the message (and its length, when known), the phase goes back
// to idle, and the widget shows the error.
json fail_dictation(const CorePtr& core, uint64_t generation, const std::optional<std::string>& id,
                    const std::string& message, bool has_audio,
                    std::optional<uint64_t> seconds = std::nullopt) {
  update_if(id, [&](Entry& e) {
    e.status = EntryStatus::Failed;
    e.error = message;
    if (seconds) e.seconds = *seconds;
  });
  end_dictation(*core, generation);
  schedule_idle(core, emit_state(*core, error_payload(message, has_audio)), kErrorShowsMs);
  return action_error(message);
}

// The recorder of a dictation gave up by itself (no device, a device that
// went away): the dictation ends now, as an error, keeping what was
// recorded. Nothing happens when a stop has already taken the dictation.
Task<void> end_on_recorder_failure(CorePtr core, uint64_t generation, std::string failure) {
  {
    std::lock_guard<std::mutex> hold(core->phase_lock);
    if (core->generation != generation || core->phase != Phase::Recording) co_return;
    core->phase = Phase::Busy;
  }
  const std::optional<std::string> id = take_current_recording(*core);
  Recorder slot = core->recorder;
  auto stop_capture = [slot] { return capture_stop(slot); };
  auto stopping = run_blocking(core->runtime, std::move(stop_capture));
  Result<FinishedCapture> stopped = co_await std::move(stopping);
  if (!stopped) {
    (void)fail_dictation(core, generation, id, stopped.error(), false);
    co_return;
  }
  (void)fail_dictation(core, generation, id, stopped->recorder_failure.value_or(failure), true,
                       stopped->duration_ms / 1000);
}

// Looks at the dictation's recorder until the dictation is no longer
// recording, or the recorder has ended: at its limit the dictation goes on
// recording until it is stopped; any other end fails it.
Task<void> watch_recorder(CorePtr core, uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kRecorderLookEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard<std::mutex> hold(core->phase_lock);
      if (core->generation != generation || core->phase != Phase::Recording) co_return;
    }
    Recorder slot = core->recorder;
    auto look = [slot] { return check_capture(slot); };
    auto looking = run_blocking(core->runtime, std::move(look));
    const RecorderCheck check = co_await std::move(looking);
    if (check.state == RecorderState::Recording) continue;
    if (check.state == RecorderState::Failed) {
      auto ending = end_on_recorder_failure(core, generation, check.failure);
      co_await std::move(ending);
    }
    co_return;
  }
}

}  // namespace

std::string_view phase_name(Phase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

ordered_json setup_status_to_json(const SetupStatus& s) {
  ordered_json j = ordered_json::object();
  j["running"] = s.running;
  j["step"] = s.step;
  j["error"] = s.error ? ordered_json(*s.error) : ordered_json(nullptr);
  return j;
}

Settings settings_snapshot(Core& core) {
  std::shared_lock<std::shared_mutex> hold(core.settings_lock);
  return core.settings;
}

void replace_settings(Core& core, Settings settings) {
  std::unique_lock<std::shared_mutex> hold(core.settings_lock);
  core.settings = std::move(settings);
}

json action_error(const std::string& text) { return json{{"error", text}, {"ok", false}}; }

// ---- State events ----

namespace {

// Numbers and posts one payload; the caller holds emit_lock.
uint64_t post_state_locked(Core& core, const json& payload) {
  const uint64_t seq = core.emit_seq.fetch_add(1) + 1;
  if (core.app) {
    try {
      core.app->emit_to("widget", "tv-state", payload);
    } catch (const std::exception&) {
      // A payload that cannot be sent is simply missed.
    }
  }
  return seq;
}

}  // namespace

uint64_t emit_state(Core& core, const json& payload) {
  std::lock_guard<std::mutex> hold(core.emit_lock);
  return post_state_locked(core, payload);
}

void schedule_idle(const CorePtr& core, uint64_t seq, uint64_t delay_ms) {
  spawn_detached(core->runtime, idle_reset_task(core, seq, delay_ms));
}

Task<void> idle_reset_task(CorePtr core, uint64_t seq, uint64_t delay_ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(delay_ms));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Compared and sent under the lock that numbers every payload, so a newer
  // payload can never be followed by this stale idle.
  std::lock_guard<std::mutex> hold(core->emit_lock);
  if (core->emit_seq.load() == seq) post_state_locked(*core, json{{"phase", "idle"}});
}

// ---- Dictation actions ----

Task<json> toggle(CorePtr core) {
  Phase phase;
  {
    std::lock_guard<std::mutex> hold(core->phase_lock);
    phase = core->phase;
  }
  if (phase == Phase::Idle) co_return co_await start_recording(core);
  if (phase == Phase::Recording) co_return co_await stop_and_transcribe(core);

  std::optional<uint64_t> stuck_generation;
  {
    std::lock_guard<std::mutex> hold(core->busy_lock);
    if (core->busy_since && core->services.now() - core->busy_since->at >= kStuckAfter) {
      stuck_generation = core->busy_since->generation;
    }
  }
  if (!stuck_generation) co_return action_error("still transcribing");

  log_line("busy phase stuck \u2014 resetting to idle");
  end_dictation(*core, *stuck_generation);
  emit_state(*core, json{{"phase", "idle"}});
  co_return action_error("recovered from a stuck transcription");
}

Task<json> start_recording(CorePtr core) {
  uint64_t generation;
  auto gate = std::make_shared<std::promise<std::string>>();
  {
    std::lock_guard<std::mutex> hold(core->phase_lock);
    if (core->phase != Phase::Idle) co_return action_error("not idle");
    core->phase = Phase::Recording;
    generation = ++core->generation;
    core->start_gate = gate->get_future().share();
  }
  GateOpener opener(gate);

  const Entry entry = add_entry(new_entry(wall_clock_ms()));
  const fs::path wav = audio_file_path(*entry.audio);
  Recorder slot = core->recorder;
  // (Named callables and awaitables: g++ 12 destroys some temporaries of a
  // co_await full-expression twice.)
  auto start_capture = [wav, slot] { return capture_start(wav, slot); };
  auto starting = run_blocking(core->runtime, std::move(start_capture));
  const Status started = co_await std::move(starting);

  if (started) {
    {
      std::lock_guard<std::mutex> hold(core->current_lock);
      core->current_recording = entry.id;
    }
    emit_state(*core, json{{"phase", "recording"}});
    spawn_detached(core->runtime, watch_recorder(core, generation));
    co_return json{{"ok", true}, {"phase", "recording"}};
  }

  const std::string message = started.error();
  (void)update_entry(entry.id, [&](Entry& e) {
    e.status = EntryStatus::Failed;
    e.error = message;
  });
  {
    // Only while the phase is still this start's own: a stop that took it
    // over meanwhile ends the dictation itself.
    std::lock_guard<std::mutex> hold(core->phase_lock);
    if (core->generation == generation && core->phase == Phase::Recording) {
      core->phase = Phase::Idle;
    }
  }
  schedule_idle(core, emit_state(*core, error_payload(message, false)), kErrorShowsMs);
  opener.failed(message);
  co_return action_error(message);
}

Task<json> stop_and_transcribe(CorePtr core) {
  uint64_t generation;
  std::shared_future<std::string> start_gate;
  {
    std::lock_guard<std::mutex> hold(core->phase_lock);
    if (core->phase != Phase::Recording) co_return action_error("not recording");
    core->phase = Phase::Busy;
    generation = core->generation;
    start_gate = core->start_gate;
  }
  {
    std::lock_guard<std::mutex> hold(core->busy_lock);
    core->busy_since = Core::BusySince{core->services.now(), generation};
  }

  // A start still spawning the recorder is waited for, so its capture is
  // never left running with no owner, and its "recording" payload goes out
  // before this stop's "busy" rather than after it.
  if (start_gate.valid() &&
      start_gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    auto wait_for_start = [start_gate] { start_gate.wait(); };
    auto waiting = run_blocking(core->runtime, std::move(wait_for_start));
    co_await std::move(waiting);
  }
  // A start that failed meanwhile has shown its error and marked its entry;
  // the stop only ends the dictation, with that error as its answer.
  if (start_gate.valid() && !start_gate.get().empty()) {
    end_dictation(*core, generation);
    co_return action_error(start_gate.get());
  }
  // The recording's entry is taken now, while this stop owns the phase: once
  // the capture work below has begun, a stuck-busy reset may let a new
  // dictation set its own entry here.
  const std::optional<std::string> id = take_current_recording(*core);
  emit_state(*core, json{{"phase", "busy"}});

  Recorder slot = core->recorder;
  auto stop_capture = [slot] { return capture_stop(slot); };
  auto stopping = run_blocking(core->runtime, std::move(stop_capture));
  Result<FinishedCapture> stopped = co_await std::move(stopping);

  // Past this point the recording is on disk.
  auto fail_end = [&](const std::string& message) -> json {
    return fail_dictation(core, generation, id, message, true);
  };

  if (!stopped) co_return fail_dictation(core, generation, id, stopped.error(), false);
  const uint64_t seconds = stopped->duration_ms / 1000;
  // A recorder that gave up before the stop: what it recorded is kept for a
  // retry, but the dictation fails with its reason.
  if (stopped->recorder_failure) {
    co_return fail_dictation(core, generation, id, *stopped->recorder_failure, true, seconds);
  }
  update_if(id, [&](Entry& e) {
    e.status = EntryStatus::Transcribing;
    e.seconds = seconds;
  });

  std::string model;
  bool paste, restore, with_shift;
  {
    std::shared_lock<std::shared_mutex> hold(core->settings_lock);
    model = core->settings.model;
    paste = core->settings.autoPaste;
    restore = core->settings.restoreClipboard;
    with_shift = core->settings.pasteCombo == "ctrl-shift-v";
  }

  Result<std::string> transcript =
      co_await core->services.transcribe(stopped->wav_path, model, seconds);
  if (!transcript) co_return fail_end(transcript.error());
  const std::string text = *transcript;

  std::string delivered;
  if (text.empty()) {
    update_if(id, [&](Entry& e) {
      e.status = EntryStatus::Done;
      e.delivered = "nothing";
    });
    delivered = "nothing";
  } else {
    update_if(id, [&](Entry& e) {
      e.status = EntryStatus::Done;
      e.text = text;
    });
    Result<std::string> outcome = co_await core->services.deliver(text, paste, restore, with_shift);
    if (!outcome) co_return fail_end(outcome.error() + " (transcript is in History)");
    delivered = *outcome;
    update_if(id, [&](Entry& e) { e.delivered = delivered; });
  }

  const json payload = {
      {"delivered", delivered}, {"phase", "done"}, {"seconds", seconds}, {"text", text}};
  end_dictation(*core, generation);
  {
    std::lock_guard<std::mutex> hold(core->last_lock);
    core->last = payload;
  }
  schedule_idle(core, emit_state(*core, payload), kDoneShowsMs);
  co_return json{{"ok", true}, {"state", payload}, {"text", text}};
}

}  // namespace tv
