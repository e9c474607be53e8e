// The one shared dictation object of a process and its state machine:
// idle -> recording -> busy -> idle, driven by toggle, start_recording and
// stop_and_transcribe, with every change announced to the widget as a
// `tv-state` payload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "recorder/capture.h"
#include "settings/settings.h"

namespace tv {

enum class Phase : uint8_t { Idle, Recording, Busy };
std::string_view phase_name(Phase phase);

struct SetupStatus {
  bool running = false;
  std::string step;
  std::optional<std::string> error;

  bool operator==(const SetupStatus&) const = default;
};
// The record written field by field: running, step, error.
ordered_json setup_status_to_json(const SetupStatus& status);

// What the core needs of the application shell: events to the windows with
// a label, or to every window. Implementations hand the payload over as a
// value (never spliced into script text) and must not block.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit_to(std::string_view label, std::string_view event, const json& payload) = 0;
  virtual void emit_all(std::string_view event, const json& payload) = 0;
};

using Clock = std::chrono::steady_clock;

// The engine and delivery operations the core calls. make_core fills in the
// real ones; tests replace them with stand-ins.
struct CoreServices {
  // The transcript of a WAV, or the error text.
  std::function<Task<Result<std::string>>(std::filesystem::path wav, std::string model,
                                          uint64_t seconds)>
      transcribe;
  // "pasted" or "copied", or the error text ("clipboard: {}").
  std::function<Task<Result<std::string>>(std::string text, bool paste, bool restore,
                                          bool with_shift)>
      deliver;
  std::function<std::optional<std::filesystem::path>()> find_python;
  std::function<bool(const std::string& model)> model_is_cached;
  // The monotonic clock (tests move it for the stuck-busy rule).
  std::function<Clock::time_point()> now;
};

struct Core {
  Runtime& runtime;
  std::shared_ptr<AppHandle> app;
  CoreServices services;

  // The capture slot.
  Recorder recorder = std::make_shared<CaptureSlot>();

  // The phase, with the generation of the dictation that owns it: each
  // start begins a new generation, and a dictation only ever returns the
  // phase to idle while the phase is still its own. A stop that arrives while
  // its start is still starting the recorder waits for `start_gate`, which
  // holds the start's failure text once it has ended (empty when it started).
  std::mutex phase_lock;
  Phase phase = Phase::Idle;
  uint64_t generation = 0;
  std::shared_future<std::string> start_gate;

  struct BusySince {
    Clock::time_point at;
    uint64_t generation;
  };
  std::mutex busy_lock;
  std::optional<BusySince> busy_since;

  // Count of sent `tv-state` payloads. `emit_lock` covers numbering and
  // posting, so payloads reach the widget in number order and the return to
  // idle compares and sends as one step.
  std::atomic<uint64_t> emit_seq{0};
  std::mutex emit_lock;

  std::mutex last_lock;
  json last;  // null until the first done payload

  std::mutex current_lock;
  std::optional<std::string> current_recording;

  std::shared_mutex settings_lock;
  Settings settings;

  std::mutex setup_lock;
  SetupStatus setup_status;

  Core(Runtime& rt, std::shared_ptr<AppHandle> handle, Settings initial, CoreServices svc)
      : runtime(rt),
        app(std::move(handle)),
        services(std::move(svc)),
        settings(std::move(initial)) {}
};

using CorePtr = std::shared_ptr<Core>;

// The real engine and delivery operations.
CoreServices default_core_services(Runtime& rt);
// Services left empty are filled with the real ones.
CorePtr make_core(Runtime& rt, std::shared_ptr<AppHandle> app, Settings settings,
                  CoreServices services = {});

Settings settings_snapshot(Core& core);
void replace_settings(Core& core, Settings settings);

// ---- State events ----
uint64_t emit_state(Core& core, const json& payload);
void schedule_idle(const CorePtr& core, uint64_t seq, uint64_t delay_ms);
Task<void> idle_reset_task(CorePtr core, uint64_t seq, uint64_t delay_ms);

// ---- Dictation actions (ActionReply objects) ----
Task<json> toggle(CorePtr core);
Task<json> start_recording(CorePtr core);
Task<json> stop_and_transcribe(CorePtr core);

// A failed reply {"error": text, "ok": false}.
json action_error(const std::string& text);

}  // namespace tv
