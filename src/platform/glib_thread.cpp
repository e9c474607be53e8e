#include "platform/glib_thread.h"

#include <memory>

namespace tv {
namespace {

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { std::unique_ptr<Work> owned(static_cast<Work*>(data)); }

}  // namespace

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

void GlibThread::invoke(Work fn) {
  auto owned = std::make_unique<Work>(std::move(fn));
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_work, owned.release(), free_work);
}

void GlibThread::iterate_until(const std::function<bool()>& done, int limit_ms) {
  const gint64 deadline = g_get_monotonic_time() + gint64{limit_ms} * 1000;
  while (!done() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(context_, FALSE)) g_usleep(1000);
  }
}

}  // namespace tv
