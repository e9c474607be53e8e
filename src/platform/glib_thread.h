// A GLib main loop on a thread of its own, with its own GMainContext, for
// GIO work (the D-Bus conversation with the desktop portal) that must not
// depend on the GUI thread's loop.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tv {

class GlibThread {
 public:
  GlibThread();
  // Runs the work still queued, then stops the loop and joins the thread.
  ~GlibThread();
  GlibThread(const GlibThread&) = delete;
  GlibThread& operator=(const GlibThread&) = delete;

  // Any thread: runs fn on the loop's thread, where the context is the
  // thread-default one (so GIO callbacks come back there too).
  void invoke(std::function<void()> fn);

  // The loop's thread only: runs the context until done() holds or the
  // limit passes (used to let cancelled calls finish before shutting down).
  void iterate_until(const std::function<bool()>& done, int limit_ms);

 private:
  // Runs the queued work on the loop's thread.
  static gboolean drain(gpointer self);

  GMainContext* context_;
  GMainLoop* loop_;
  // The work itself travels through our own queue (the GLib source only
  // wakes the loop), so its hand-over is ordered by a lock that thread
  // checkers can see.
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

}  // namespace tv
