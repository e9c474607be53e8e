/*
 * Repeats transcription or delivery for one stored history entry and gathers the status report.
 * Both entry actions look the entry up by id, copy the settings they need under a shared lock,
 * release it, and then await one of the core's services. Failures come back as error objects.
 * Neither action reads or changes the dictation phase. The report copies the shared state piece by
 * piece, each under its own lock.
 */
#include "core/history_actions.h"

#include <cstdlib>

#include "common/utf8.h"
#include "history/history.h"
#include "history/wav.h"

namespace tv {
namespace fs = std::filesystem;

Task<json> retry_entry(CorePtr core, std::string id) {
  const std::optional<Entry> entry = get_history_entry(id);
  if (!entry) co_return action_error("no such history entry");
  const std::optional<fs::path> wav = entry_audio_path(*entry);
  std::error_code ec;
  // With the error_code overload a filesystem error yields false instead of throwing, so an
  // unreadable path is answered like a missing file.
  if (!wav || !fs::exists(*wav, ec)) {
    co_return action_error("the audio for this entry is no longer on disk");
  }
  (void)update_entry(id, [](Entry& e) {
    // The entry is marked before the long await and loses the error of an earlier attempt. Its old
    // text stays until a new transcript replaces it.
    e.status = EntryStatus::Transcribing;
    e.error.reset();
  });
  std::string model;
  {
    // The lock's scope ends before the co_await: a shared_mutex must be released by the thread
    // that took it, and a coroutine may resume on another one.
    std::shared_lock<std::shared_mutex> hold(core->settings_lock);
    model = core->settings.model;
  }
  // An entry recovered after a crash has no length: take it from the WAV's
  // data, so a long recording gets a long enough time limit.
  uint64_t seconds = entry->seconds;
  if (seconds == 0) {
    const auto size = fs::file_size(*wav, ec);
    // A header plus ten times kBytesPerSecond gives 10; less than a full second rounds down to 0.
    // The size test keeps the unsigned subtraction from wrapping on a truncated file.
    if (!ec && size > kWavHeaderSize) seconds = (size - kWavHeaderSize) / kBytesPerSecond;
  }
  Result<std::string> transcript = co_await core->services.transcribe(*wav, model, seconds);
  if (!transcript) {
    const std::string message = transcript.error();
    (void)update_entry(id, [&](Entry& e) {
      e.status = EntryStatus::Failed;
      e.error = message;
    });
    co_return action_error(message);
  }
  const std::string text = *transcript;
  (void)update_entry(id, [&](Entry& e) {
    e.status = EntryStatus::Done;
    e.text = text;
  });
  co_return json{{"ok", true}, {"text", text}};
}

Task<json> deliver_history_entry(CorePtr core, std::string id, bool paste) {
  const std::optional<Entry> entry = get_history_entry(id);
  if (!entry) co_return action_error("no such history entry");
  if (entry->text.empty()) co_return action_error("this entry has no transcript yet");
  bool restore, with_shift;
  {
    std::shared_lock<std::shared_mutex> hold(core->settings_lock);
    restore = core->settings.restoreClipboard;
    // Just this exact string selects the shifted paste; any other value gives false.
    with_shift = core->settings.pasteCombo == "ctrl-shift-v";
  }
  Result<std::string> delivered =
      co_await core->services.deliver(entry->text, paste, restore, with_shift);
  if (!delivered) co_return action_error(delivered.error());
  co_return json{{"delivered", *delivered}, {"ok", true}};
}

SetupStatus snapshot_setup_state(Core& core) {
  std::lock_guard<std::mutex> hold(core.setup_lock);
  return core.setup_status;
}

bool wayland_session() {
  const char* value = std::getenv("WAYLAND_DISPLAY");
  return value != nullptr && is_valid_utf8(value);
}

json build_status(Core& core) {
  Phase phase;
  {
    std::lock_guard<std::mutex> hold(core.phase_lock);
    phase = core.phase;
  }
  // Held across both engine lookups, so the model that is checked, the model that is reported and
  // the port belong to the same settings. last_lock and setup_lock are taken inside it, so code
  // holding either of them must not wait for settings_lock.
  std::shared_lock<std::shared_mutex> settings(core.settings_lock);
  json last;
  {
    std::lock_guard<std::mutex> hold(core.last_lock);
    last = core.last;
  }
  const std::optional<fs::path> python = core.services.find_python();
  const bool model_ready = core.services.model_is_cached(core.settings.model);
  const SetupStatus setup = snapshot_setup_state(core);
  const bool wayland = wayland_session();
  const uint16_t port = core.settings.port;
  const std::string model = core.settings.model;
  settings.unlock();

  return json{
      {"engine",
       {{"model", model},
        {"modelReady", model_ready},
        {"python", python ? json(to_valid_utf8(python->string())) : json(nullptr)}}},
      {"last", last},
      {"phase", std::string(phase_name(phase))},
      {"port", port},
      {"setup",
       {{"error", setup.error ? json(*setup.error) : json(nullptr)},
        {"running", setup.running},
        {"step", setup.step}}},
      {"wayland", wayland},
  };
}

}  // namespace tv
