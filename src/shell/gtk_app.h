// The application on GTK 3 and WebKitGTK 4.1: one toplevel window with one
// web view per window definition, the pages served from the page-file table
// under the application's own scheme, the page bridge and the events.
//
// Everything here runs on the GUI thread; the App interface's window
// requests and events may be called from any thread (they are marshalled).
// The GTK-level accessors below are for platform code and tests on the GUI
// thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/application.h"
#include "shell/gobject_ref.h"
#include "shell/shell_commands.h"

namespace tv::shell {

// Records the calling thread as the GUI thread (build_app does this).
void mark_gui_thread();

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  struct Window;

  explicit GtkApp(AppOptions options);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Creates the web context and the scheme, runs the modules' set-up.
  Status init();
  // The loop's first idle: creates every window (hidden, page loading),
  // then runs on_ready once.
  void start();
  // Runs the GTK loop until the last window is gone.
  int run();

  // AppHandle
  void emit_to(std::string_view label, std::string_view event, const json& payload) override;
  void emit_all(std::string_view event, const json& payload) override;

  // App
  Runtime& runtime() override { return *runtime_; }
  bool has_window(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status set_position(std::string_view label, int32_t x, int32_t y) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Status close(std::string_view label) override;
  void give_up_focus(std::string_view label, std::chrono::milliseconds limit,
                     std::function<void(FocusHandover)> done) override;

  // GUI thread only.
  const AppConfig& config() const { return options_.config; }
  bool started() const { return started_; }
  // Whether the event loop has ended (or would end at once): every window
  // that was created is gone.
  bool ended() const { return ended_; }
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // The current document has finished loading.
  bool page_loaded(std::string_view label) const;
  // The window's last load event ("load started", "load committed", "load
  // finished"), or its failed load or the end of its page process, in words.
  std::string load_state(std::string_view label) const;
  // Subscriptions the window's current document holds for `event`.
  size_t subscriptions(std::string_view label, std::string_view event) const;
  // When the window's page, whose process ended, is due to load again; none
  // while no reload waits.
  std::optional<std::chrono::steady_clock::time_point> page_reload_due(
      std::string_view label) const;

  // A page whose process ended is loaded again at most this often in any
  // such span; one more end waits until the oldest of them leaves the span.
  static constexpr size_t kPageReloads = 3;
  static constexpr std::chrono::seconds kPageReloadSpan{60};

  // Signal handlers' entry points (GUI thread).
  void on_window_destroyed(Window& window);
  void on_script_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_page_process_ended(Window& window, WebKitWebProcessTerminationReason reason);

 private:
  std::unique_ptr<Window> make_window(const WindowDef& def, WebKitWebView* related);
  Window* rebuild(std::string_view label);
  void reload_page(const std::string& label, uint64_t serial);
  void await_focus_elsewhere(std::string label, uint64_t serial, unsigned long xid,
                             std::chrono::steady_clock::time_point until,
                             std::function<void(FocusHandover)> done);
  Window* find(std::string_view label) const;
  Result<Window*> require(std::string_view label) const;
  void dispatch(const std::string& label, const std::string& name, json args,
                std::shared_ptr<ReplySink> sink);
  void shell_command(const std::string& label, const std::string& name, const json& args,
                     Reply& reply);
  void post_event(std::optional<std::string> label, std::string_view event, const json& payload);
  void deliver_event(const std::optional<std::string>& label, const std::string& event,
                     const std::string& payload);
  void window_ended();

  AppOptions options_;
  std::unique_ptr<Runtime> own_runtime_;
  Runtime* runtime_ = nullptr;
  GRef<WebKitWebContext> context_;
  GRef<WebKitSettings> settings_;
  GRef<GdkPixbuf> icon_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  uint64_t window_serial_ = 0;  // the last window made; tells a rebuilt one from its predecessor
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace tv::shell
