// The one way other threads reach GTK and WebKit: work posted to the GUI
// thread (the thread that initialised the toolkit and runs its loop), in the
// order it was posted. On the GUI thread itself the work runs inline, since
// posting and waiting there would never finish.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tv::shell {

// True on the thread that initialised the toolkit.
bool on_gui_thread();

// Queues fn for the GUI thread without waiting, also when called there:
// queued work runs in the order it was posted. Never blocks.
void post_to_gui(std::function<void()> fn);

// Queues fn for the GUI thread's loop once `delay` has passed (at its next
// turn for none). Call it on the GUI thread.
void post_to_gui_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs fn on the GUI thread and gives its result: inline there, otherwise
// posted and waited for. fn must not throw.
template <class F>
auto run_on_gui(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_gui_thread()) return fn();
  std::promise<R> done;
  auto result = done.get_future();
  post_to_gui([&fn, &done] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

}  // namespace tv::shell
