/*
 * Keeps a GLib main loop turning on its own thread. invoke puts a closure in a locked queue and
 * has the context call drain on that thread, which takes closures out first come, first served.
 * The destructor sends the quit down the same path, so work queued before it runs first, and only
 * then joins the thread.
 */
#include "platform/glib_thread.h"


namespace tv {

GlibThread::GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

GlibThread::~GlibThread() {
  invoke([this] { g_main_loop_quit(loop_); });
  thread_.join();
  // Work queued after the quit (none in practice) is freed unrun.
  while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

gboolean GlibThread::drain(gpointer self) {
  auto* thread = static_cast<GlibThread*>(self);
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> hold(thread->queue_lock_);
      if (thread->queue_.empty()) break;
      work = std::move(thread->queue_.front());
      thread->queue_.pop_front();
    }
    // The lock is released by now, so the work may itself call invoke.
    work();
  }
  return G_SOURCE_REMOVE;
}

void GlibThread::invoke(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    queue_.push_back(std::move(fn));
  }
  g_main_context_invoke(context_, drain, this);
}

void GlibThread::iterate_until(const std::function<bool()>& done, int limit_ms) {
  const gint64 deadline = g_get_monotonic_time() + gint64{limit_ms} * 1000;
  while (!done() && g_get_monotonic_time() < deadline) {
    // Without the pause an idle context would be polled in a busy loop.
    if (!g_main_context_iteration(context_, FALSE)) g_usleep(1000);
  }
}

}  // namespace tv
