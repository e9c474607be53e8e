// A GLib main loop on a thread of its own, with its own GMainContext, for
// GIO work (the D-Bus conversation with the desktop portal) that must not
// depend on the GUI thread's loop.
#pragma once

#include <glib.h>

#include <functional>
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
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace tv
