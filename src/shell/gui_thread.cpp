/*
 * Closures from other threads gather in one mutex-guarded queue and run later, outside the lock,
 * from a callback on GLib's default main context. Whether a caller is on the GUI thread is judged
 * by a stored thread id, so mark_gui_thread has to run before on_gui_thread can be true. Delayed
 * work bypasses the queue: it gets its own timeout source and keeps no order with queued work.
 */
#include "shell/gui_thread.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "shell/gtk_app.h"

namespace tv::shell {
namespace {

// The work itself travels through this queue; the GLib idle source only
// wakes the GUI thread's loop, and one source drains everything queued.
struct GuiQueue {
  std::mutex lock;
  std::deque<std::function<void()>> work;
  bool scheduled = false;
};

GuiQueue& queue() {
  static GuiQueue q;
  return q;
}

// Starts as the default id, which equals no running thread's.
std::atomic<std::thread::id> gui_thread_id{};

// Runs one piece of posted work; what it throws ends there, not in GLib.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_line(std::string("GUI task failed: ") + e.what());
  } catch (...) {
    log_line("GUI task failed");
  }
}

gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard guard(q.lock);
    // The flag is cleared under the same lock as the swap, so work posted while the batch runs
    // attaches a new source instead of being stranded.
    batch.swap(q.work);
    q.scheduled = false;
  }
  for (auto& fn : batch) run_guarded(fn);
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_gui_thread() { gui_thread_id.store(std::this_thread::get_id()); }

bool on_gui_thread() { return gui_thread_id.load() == std::this_thread::get_id(); }

void post_to_gui(std::function<void()> fn) {
  auto& q = queue();
  std::lock_guard guard(q.lock);
  q.work.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

void post_to_gui_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  using Fn = std::function<void()>;
  // The source owns the closure after release(); its destroy notify deletes it.
  auto owned = std::make_unique<Fn>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())),
      [](gpointer p) -> gboolean {
        run_guarded(*static_cast<Fn*>(p));
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer p) { std::unique_ptr<Fn>(static_cast<Fn*>(p)); });
}

}  // namespace tv::shell
