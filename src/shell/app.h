// What the rest of the program sees of the web-view application shell: the
// windows by label, native-to-page events, the registry of shared objects,
// the shared async runtime, and the answer channel of page commands.
//
// `App` is an interface so that code above the shell (commands, placement)
// can be driven by a stand-in in tests; the GTK/WebKit implementation lives
// beside it in this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "core/core.h"

namespace tv::shell {

// A monitor as window requests report it, in physical pixels.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;

  bool operator==(const Monitor&) const = default;
};

// A window's outer size (frame included), in physical pixels.
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const PhysicalSize&) const = default;
};

// Where one page call's answer goes. The shell's implementation hands it to
// the page on the GUI thread; tests capture it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // ok: `text` is the result as compact JSON text; otherwise the error text.
  virtual void deliver(bool ok, std::string text) = 0;
};

// The answer channel of one page call. Copies share one state; the first
// answer counts and later ones are ignored, from any thread. When the last
// copy goes away unanswered (a task that ended without answering, or threw),
// the call is rejected, so every call is answered exactly once.
class Reply {
 public:
  Reply() = default;
  Reply(std::shared_ptr<ReplySink> sink, std::string command)
      : state_(std::make_shared<State>(std::move(sink), std::move(command))) {}

  void resolve_text(std::string json_text) { answer(true, std::move(json_text)); }
  void resolve(const json& value) { answer(true, dump_json(value)); }
  void resolve(const ordered_json& value) { answer(true, dump_json(value)); }
  void reject(std::string error) { answer(false, std::move(error)); }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    State(std::shared_ptr<ReplySink> s, std::string c) : sink(std::move(s)), command(std::move(c)) {}
    ~State() {
      if (!done.exchange(true) && sink) {
        sink->deliver(false, "command `" + command + "` ended without an answer");
      }
    }
    std::shared_ptr<ReplySink> sink;
    std::string command;
    std::atomic<bool> done{false};
  };

  void answer(bool ok, std::string text) {
    if (state_ && !state_->done.exchange(true) && state_->sink) {
      state_->sink->deliver(ok, std::move(text));
    }
  }

  std::shared_ptr<State> state_;
};

// One call of a page: the command name, its arguments as the page sent them
// (any JSON value; commands check that it is an object), the label of the
// calling window, and the answer channel.
struct CommandCall {
  std::string name;
  json args;
  std::string window;
  Reply reply;
};

class App;

// The handler of the program's own commands. Returns false for a name that
// is not its own: the shell then rejects the call with "unknown command `{}`".
// Called on the GUI thread; it must answer through call.reply, at once or
// later from a task.
using CommandHandler = std::function<bool(App& app, CommandCall& call)>;

// The registry of shared objects: one value per type, registered once.
class Registry {
 public:
  // False (and nothing changes) when a value of that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// What became of the keyboard focus when a window was asked to give it up.
enum class FocusHandover {
  NotHeld,  // the window did not have the focus (or does not exist): nothing changed
  Moved,    // the window is hidden and another window has the focus now
  Nowhere,  // the window is hidden, but no other window took the focus in time
};

// The application handle. Window requests may be called from any thread:
// they run on the GUI thread (inline when already there) and report their
// outcome. A label with no window (never defined, or closed by the user)
// gives an error and has_window false, except for show, which builds a
// closed window again from its definition. Events (emit_to / emit_all, from
// AppHandle) never block and reach the pages in the order they were sent.
class App : public AppHandle {
 public:
  virtual Runtime& runtime() = 0;
  Registry& registry() { return registry_; }

  virtual bool has_window(std::string_view label) = 0;
  // A window that was closed is built again from its definition first: its
  // page loads afresh. Fails only for a label that no definition has, or
  // once the loop has ended.
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  // Position of the window's outer top-left corner, physical pixels.
  virtual Status set_position(std::string_view label, int32_t x, int32_t y) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  // The monitor the window is on / the primary monitor; none when the
  // display reports none.
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // Destroys the window, as its title bar's close button does.
  virtual Status close(std::string_view label) = 0;
  // When the window has the keyboard focus: hides it and waits, up to
  // `limit`, until another window has taken the focus. `done` runs once, on
  // the GUI thread, never before this call has returned.
  virtual void give_up_focus(std::string_view label, std::chrono::milliseconds limit,
                             std::function<void(FocusHandover)> done) = 0;

 private:
  Registry registry_;
};

}  // namespace tv::shell
