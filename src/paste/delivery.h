// Text delivery: puts a text on the clipboard, optionally pastes it into the
// window that has the keyboard focus, and after a successful paste puts the
// clipboard's previous text back.
//
// deliver_text is a task on the async runtime (Task<...> on tv::Runtime):
// the core awaits it with co_await from its own tasks. Its clipboard steps
// block the worker they run on for at most the clipboard read limit (about
// 1 s) each; the waits and the key injection do not block a worker (XTEST
// runs on the runtime's blocking pool). The paste keys go through the
// desktop portal until it first fails, then through XTEST for the rest of
// the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/runtime.h"
#include "paste/portal.h"
#include "paste/xtest.h"
#include "platform/clipboard.h"

namespace tv {

inline constexpr auto kPastePause = std::chrono::milliseconds(120);
inline constexpr auto kPasteLimit = std::chrono::seconds(25);
inline constexpr auto kRestoreDelay = std::chrono::seconds(1);

enum class Delivered : uint8_t {
  Pasted = 0,  // on the clipboard, and the paste keys were injected
  Copied = 1,  // on the clipboard only
};

// "pasted" or "copied"
std::string_view delivered_name(Delivered d);

// What text delivery keeps for the life of a process. The program uses the
// one process_text_delivery() gives; tests build their own.
struct TextDelivery {
  // clipboard_cache: opened by the first clipboard operation, then reused
  // and never closed; only used under the mutex, which is never held across
  // a wait or the key injection.
  std::mutex clipboard_mutex;
  std::unique_ptr<ClipboardConnection> clipboard;
  std::function<Result<std::unique_ptr<ClipboardConnection>>()> open_clipboard = tv::open_clipboard;

  // Set once the portal path has failed; from then on every paste goes
  // straight to XTEST.
  std::atomic<bool> xtest_only{false};
  PortalInjector portal;
  std::function<Status(bool with_shift)> xtest = xtest_paste_task;

  // When set, replaces inject_paste_keys as a whole (a seam for tests of
  // the timings around the injection).
  std::function<Task<Status>(bool with_shift)> inject_override;
};

TextDelivery& process_text_delivery();

// The result, or the error "clipboard: {}" when the text could not be put on
// the clipboard. A failed or timed-out paste is not an error: it gives
// Copied. `with_shift`: paste with Control+Shift+V instead of Control+V.
Task<Result<Delivered>> deliver_text(Runtime& rt, std::string text, bool paste, bool restore,
                                     bool with_shift);
Task<Result<Delivered>> deliver_text(Runtime& rt, TextDelivery& state, std::string text, bool paste,
                                     bool restore, bool with_shift);

// The portal path unless the process has switched to XTEST; after the
// portal's first failure, XTEST on the blocking pool.
Task<Status> inject_paste_keys(Runtime& rt, TextDelivery& state, bool with_shift);

}  // namespace tv
