/*
 * Runs the application's windows, each a GTK toplevel around a WebKit view, on one GUI thread.
 * build_app sets up the toolkit and posts start, which makes the windows once the loop runs;
 * signal handlers then keep each window's load state up to date. Page calls go from
 * on_script_message through dispatch to a handler and come back through WebReply, while events are
 * posted, matched with subscriptions and sent as JavaScript calls. The window map is the shared
 * state: work from other threads is moved to the GUI thread before it touches the map.
 */
#include "shell/gtk_app.h"

#include <gdk/gdkx.h>
// Xlib names its status type Status; ours is tv::Status.
#undef Status

#include <X11/Xatom.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "common/log.h"
#include "common/utf8.h"
#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/gui_thread.h"
#include "shell/page_serving.h"
#include "shell/window_shape.h"

namespace tv::shell {

// The state of one window, owned by the window map. Its address is the data pointer of the signal
// handlers, so the object must stay where it is and the handlers must be disconnected before it is
// freed.
struct GtkApp::Window {
  GtkApp* app = nullptr;
  std::string label;
  // Tells a rebuilt window from the closed one of the same label. Delayed work carries label and
  // serial, and compares both before acting.
  uint64_t serial = 0;
  std::string uri;                // its page
  GtkWidget* window = nullptr;    // a toplevel: GTK owns it until it is destroyed
  WebKitWebView* view = nullptr;  // the window's child
  GRef<WebKitUserContentManager> content;
  // Belongs to the current document: the callback ids mean nothing in the next one, so the list is
  // emptied when a new document is committed or the page process ends.
  std::vector<ListenArgs> subscriptions;
  bool loaded = false;
  // The last payload (JSON text) of each event sent to this window.
  std::map<std::string, std::string, std::less<>> last_events;
  // Once its page process has ended: when the page loads again, the recent
  // reloads (for their bound), and whether a new subscription is sent the
  // last event of its name at once, so that the new document shows what
  // the lost one showed.
  std::optional<std::chrono::steady_clock::time_point> reload_due;
  // Oldest first; entries older than the span are dropped when the page process ends again.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  // Stays set for the rest of this window's life once a page process has ended.
  bool replay = false;
  bool failed = false;  // the current load failed
  // The page's last load event, a failed load or the end of its page
  // process, in words: what a wait for the page reports when it gives up.
  std::string load_state = "no load event yet";
};

namespace {

// Bounds what an address can add to a log line: one of 500 bytes is logged as its first 120 and an
// ellipsis.
std::string shorten(std::string_view text) {
  constexpr size_t kMax = 120;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "…";
}

// The page-file table handed to the scheme handler; it lives as long as the
// web context keeps the handler.
struct PageTable {
  // Only a view: the bytes behind it have to outlive the web context.
  std::span<const EmbeddedAsset> files;
};

// Answers with a whole body held in memory. g_bytes_new copies the body, so the caller's string
// may go away as soon as this returns, even if WebKit reads the stream later.
void respond(WebKitURISchemeRequest* request, guint status, const std::string& body,
             std::string_view content_type) {
  auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
      g_bytes_new(body.data(), body.size()), &g_bytes_unref);
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status,
                                        status == 200 ? nullptr : "Not Found");
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The same type as a header too, so that a page's fetch sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Has three outcomes. A foreign address or an unknown path gets an ordinary 404 response, a file
// that cannot be served makes the request itself fail, and a found file goes out with status 200.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const PageTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || path == nullptr || !is_app_uri(uri)) {
    respond(request, 404, "", "text/plain; charset=utf-8");
    return;
  }
  auto served = serve_page_file(table->files, path);
  // The outer result tells whether serving worked, the inner optional whether the path exists;
  // they are tested in that order.
  if (!served) {
    log_line(served.error());
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (!*served) {
    respond(request, 404, "", "text/plain; charset=utf-8");
    return;
  }
  respond(request, 200, (*served)->body, (*served)->content_type);
}

// The answer channel of one bridge call. The reply and the context its value
// is made in are held until the answer has been given on the GUI thread, so
// a window destroyed in the meantime is never touched.
class WebReply final : public ReplySink {
 public:
  // Takes references of its own, because the signal's arguments are only borrowed for the length
  // of the handler. The shared pointer lets the closures below be copied while the reply is still
  // released just once.
  WebReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply), &webkit_script_message_reply_unref),
        context_(GRef<JSCContext>::share(context)) {}

  ~WebReply() override {
    // Never answered (cannot happen through Reply, which always answers):
    // the last reference still has to be dropped on the GUI thread.
    if (reply_ && !on_gui_thread()) {
      // The closure has an empty body: it is there to carry both references to the GUI thread and
      // drop them when it is destroyed.
      post_to_gui([reply = std::move(reply_), context = std::move(context_)] {});
    }
  }

  // Moves the reply and its context out of the object into the closure. A second call would find a
  // null reply and do nothing, and the destructor then has nothing left to release.
  void deliver(bool ok, std::string text) override {
    auto answer = [reply = std::exchange(reply_, nullptr), context = std::move(context_), ok,
                   text = std::move(text)] {
      if (!reply) return;
      if (ok) {
        // The page receives a JavaScript string holding JSON text, which the bridge script parses;
        // it is not turned into an object here.
        auto value = GRef<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply.get(), value.get());
      } else {
        webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
      }
    };
    if (on_gui_thread()) {
      answer();
    } else {
      post_to_gui(std::move(answer));
    }
  }

 private:
  std::shared_ptr<WebKitScriptMessageReply> reply_;
  GRef<JSCContext> context_;
};

// Physical pixels from GTK's logical ones, and back (rounding down).
int32_t to_logical(int32_t physical, int scale) {
  if (scale <= 1) return physical;
  // Integer division cuts toward zero, so a negative value is rounded up in size first: -3 at
  // scale 2 is -((3 + 1) / 2) = -2, where plain division would give -1. Positions left of or above
  // the origin thus round the same way as the others.
  return physical >= 0 ? physical / scale : -((-physical + scale - 1) / scale);
}

// GDK gives the geometry in logical pixels, so each number is multiplied by the scale: a 1920 x
// 1080 area at x = 1920 with scale 2 is reported as 3840 x 2160 at x = 3840.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{area.x * scale, area.y * scale, static_cast<uint32_t>(area.width * scale),
                 static_cast<uint32_t>(area.height * scale), static_cast<double>(scale)};
}

Error no_window(std::string_view label) {
  return fail("no window labelled `" + std::string(label) + "`");
}

// Calls the page's handlers `ids` (a JSON array) with one event, after
// which the page may draw something else.
void send_event(GtkApp::Window& w, const std::string& event, const json& ids,
                const std::string& payload) {
  // The dictionary's keys become the named arguments of kDeliverEventBody, so they have to match
  // the names used there. The handlers and the payload both travel as JSON text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "handlers", g_variant_new_string(dump_json(ids).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // No completion callback is given: the call returns at once and its outcome is not looked at.
  // The floating variant from the builder is taken over by the call.
  webkit_web_view_call_async_javascript_function(
      w.view, kDeliverEventBody.data(), static_cast<gssize>(kDeliverEventBody.size()),
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  page_drawing_changed(w.window);
}

// Whether a window other than ours (`own`, X id `hidden`; `own` null once it
// is gone) has the keyboard focus. An EWMH window manager names the active
// window; without one, the X input focus tells. Where the X server does not
// see every window (an X11 toolkit in a Wayland session, or no X11 at all)
// only our own window's loss of the focus can be seen.
bool focus_elsewhere(GtkWindow* own, unsigned long hidden) {
  GdkDisplay* display = gdk_display_get_default();
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A WAYLAND_DISPLAY that is not valid UTF-8 counts as unset. In a Wayland session the X server's
  // view of the focus is incomplete, so the X11 queries below are skipped.
  if (!display || !GDK_IS_X11_DISPLAY(display) || (wayland != nullptr && is_valid_utf8(wayland))) {
    return own == nullptr || !gtk_window_is_active(own);
  }
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(x);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  if (gdk_x11_screen_supports_net_wm_hint(screen,
                                          gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
    // Without the trap, an X error from this request would end the program. The request waits for
    // the server's answer, so its error has arrived by the time the trap is removed.
    gdk_x11_display_error_trap_push(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(
        x, root, gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW"), 0, 1, False,
        XA_WINDOW, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    // Xlib allocated the property data; from here each return frees it.
    std::unique_ptr<unsigned char, decltype(&XFree)> owned(data, &XFree);
    if (rc != Success || type != XA_WINDOW || format != 32 || count < 1 || !data) return false;
    // Xlib hands out format 32 data as an array of long, even where a long has 64 bits, so the
    // window id is read through that type.
    const auto active = static_cast<unsigned long>(*reinterpret_cast<const long*>(data));
    // An active window of None does not count as a handover: nothing would receive the keys yet,
    // so the caller goes on looking.
    return active != None && active != hidden;
  }
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  // None, PointerRoot and the root window all mean that no particular window holds the focus.
  return focus != None && focus != PointerRoot && focus != root && focus != hidden;
}

// Signal handlers: `data` is the Window.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  // Frees the Window, so `w` must not be used after this call.
  w->app->on_window_destroyed(*w);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->app->on_script_message(*w, value, reply);
  // TRUE tells WebKit that the message is taken and its reply will be given, possibly after this
  // handler has returned.
  return TRUE;
}

// Keeps each view on the application's own pages. FALSE leaves a decision to WebKit's default,
// which lets it go ahead; TRUE says it was settled here. A navigation without an address is
// refused like a foreign one.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_uri(uri)) return FALSE;
      log_line("window `" + w->label + "`: navigation to " + shorten(uri ? uri : "") + " refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log_line("window `" + w->label + "`: new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning no view makes a page's request for a new window fail.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Follows a load through its steps. `loaded` becomes true only at a finish with no failure since
// the start, and turns false again as soon as another load begins.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The subscriptions are kept at this point: until the new document is committed, the old one
      // is still there and may still receive events.
      w->loaded = false;
      w->failed = false;
      w->load_state = "load started";
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: the old one's subscriptions end with it.
      w->subscriptions.clear();
      w->loaded = false;
      w->load_state = "load committed";
      break;
    case WEBKIT_LOAD_FINISHED:
      // Also emitted after a failed load, which has said so already.
      if (w->failed) break;
      w->loaded = true;
      w->load_state = "load finished";
      break;
    default:
      break;
  }
}

std::string_view termination_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended on request";
  }
  // Reached for a reason that is none of the three above, so the log still has a word for it.
  return "ended";
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                        gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->loaded = false;
  // Has to be set here because WebKit reports the same load as finished afterwards; without it
  // that event would mark the page as loaded.
  w->failed = true;
  w->load_state = std::string("load failed: ") + shorten(uri ? uri : "") + ": " +
                  (error ? error->message : "no reason given");
  log_line("window `" + w->label + "`: " + w->load_state);
  return FALSE;
}

// Brings the window's state in line with the lost document first, then hands over to
// on_page_process_ended, which plans the reload.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<GtkApp::Window*>(data);
  w->subscriptions.clear();
  w->loaded = false;
  w->load_state =
      std::string("its page process ended (") + std::string(termination_name(reason)) + ")";
  log_line("window `" + w->label + "`: " + w->load_state);
  w->app->on_page_process_ended(*w, reason);
}

// Removes the handlers that carry this Window as their data. It has to run before the Window is
// freed, or a later signal would reach freed memory.
void disconnect(GtkApp::Window& w) {
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.content.get(), &w);
}

}  // namespace

// Uses the caller's runtime when there is one and otherwise makes its own; runtime_ points to the
// one in use either way.
GtkApp::GtkApp(AppOptions options) : options_(std::move(options)) {
  if (options_.runtime == nullptr) own_runtime_ = std::make_unique<Runtime>();
  runtime_ = options_.runtime ? options_.runtime : own_runtime_.get();
}

// Empties the member map first, so that code called back while widgets are torn down finds no
// windows. Disconnecting before destroying keeps on_window_destroyed from running, which would
// otherwise take the last window as the end of the loop.
GtkApp::~GtkApp() {
  auto windows = std::move(windows_);
  for (auto& [label, w] : windows) {
    disconnect(*w);
    gtk_widget_destroy(w->window);
  }
}

// Prepares what all windows share: web context, settings and icon. It has to succeed before start,
// since make_window uses all three. The modules come last, at a time when no window exists yet,
// and the first one that fails ends the build.
Status GtkApp::init() {
  context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new());
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  // A secure scheme gives the pages the web features reserved for secure origins; enabling CORS
  // lets their cross-origin requests use the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Ownership passes to the web context with release; the destroy callback wraps the pointer again
  // and so frees the table along with the handler.
  auto table = std::make_unique<PageTable>(PageTable{options_.config.page_files});
  webkit_web_context_register_uri_scheme(
      context_.get(), scheme.c_str(), serve_request, table.release(),
      [](gpointer p) { std::unique_ptr<PageTable>(static_cast<PageTable*>(p)); });

  settings_ = GRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
  // The pages are three small documents: drawn without the GPU compositor,
  // their one web process needs less than half the memory, and shown views
  // idle at less than half the CPU time (measured by `make bench-app`).
  webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  const auto& icon = options_.config.icon_rgba;
  const int size = options_.config.icon_size;
  // The pixel data must have exactly four bytes per pixel, 4096 for a size of 32. Anything else
  // leaves the windows without an icon rather than letting the pixbuf read past the end.
  if (size > 0 && icon.size() == static_cast<size_t>(size) * size * 4) {
    // The bytes are not copied, so the icon data has to outlive the pixbuf.
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
        g_bytes_new_static(icon.data(), icon.size()), &g_bytes_unref);
    icon_ = GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    gtk_window_set_default_icon(icon_.get());
  }

  for (const auto& module : options_.modules) {
    if (!module.setup) continue;
    Status ok;
    // An exception from a set-up becomes an ordinary error, because build_app reports failures
    // through its result.
    try {
      ok = module.setup(*this);
    } catch (const std::exception& e) {
      ok = fail(e.what());
    }
    if (!ok) return fail("module `" + module.name + "`: " + ok.error());
  }
  return {};
}

// Builds one window with its view and starts loading its page; the caller puts the result in the
// map. The bridge and the signal handlers are attached before the load starts, so neither the
// first document nor its load events can slip past them. `related` is null for the first view
// only.
std::unique_ptr<GtkApp::Window> GtkApp::make_window(const WindowDef& def, WebKitWebView* related) {
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = def.label;
  w->serial = ++window_serial_;
  w->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto script = std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)>(
      webkit_user_script_new(std::string(kBridgeScript).c_str(),
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      &webkit_user_script_unref);
  webkit_user_content_manager_add_script(w->content.get(), script.get());
  // At document start the bridge script looks for this handler and gives up when it is absent, so
  // both are registered on the content manager before the view exists.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(),
                                                                         kBridgeHandler, nullptr);
  g_signal_connect(w->content.get(),
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_message), w.get());

  // Views after the first share its page process.
  GObject* view =
      related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", w->content.get(),
                                                   "settings", settings_.get(), nullptr))
              : static_cast<GObject*>(g_object_new(
                    WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                    w->content.get(), "settings", settings_.get(), nullptr));
  // A new widget has a floating reference, which gtk_container_add takes over below. The window
  // then owns the view, and this plain pointer is good until the window is destroyed.
  w->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   w.get());

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, def.title.c_str());
  gtk_window_set_default_size(gw, def.width, def.height);
  // A window that cannot be resized keeps its defined size whatever its page
  // holds: a non-resizable GtkWindow would take the web view's natural size
  // (the page's full height), so the size is fixed by the hints instead, with
  // minimum and maximum equal.
  if (!def.resizable) {
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = def.width;
    fixed.min_height = fixed.max_height = def.height;
    gtk_window_set_geometry_hints(
        gw, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_set_decorated(gw, def.decorations);
  if (def.transparent) {
    // Without an alpha visual the window keeps its normal one. The visual has to be chosen now,
    // since a realized window can no longer change it.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
      gtk_widget_set_visual(win, rgba);
    }
    // Stops GTK from painting the theme's background behind the page.
    gtk_widget_set_app_paintable(win, TRUE);
    follow_page_shape(win, w->view);
  }
  gtk_window_set_keep_above(gw, def.always_on_top);
  if (def.all_workspaces) gtk_window_stick(gw);
  gtk_window_set_skip_taskbar_hint(gw, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, def.skip_taskbar);
  gtk_window_set_accept_focus(gw, def.focusable);
  // A window that may not take the focus must not ask for it when it is mapped either, whatever
  // focus_on_show says.
  gtk_window_set_focus_on_map(gw, def.focusable && def.focus_on_show);
  if (icon_) gtk_window_set_icon(gw, icon_.get());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

  std::string page = def.page;
  // "/widget.html" and "widget.html" lead to the same address; the slash is put back on the next
  // line.
  if (page.starts_with('/')) page.erase(0, 1);
  w->uri = std::string(kAppOrigin) + "/" + page;
  webkit_web_view_load_uri(w->view, w->uri.c_str());
  if (def.visible) gtk_widget_show(win);
  return w;
}

// Makes the configured windows in order and then calls on_ready, which can rely on each of them
// being there. A second call does nothing.
void GtkApp::start() {
  if (started_) return;
  started_ = true;
  WebKitWebView* first = nullptr;
  for (const auto& def : options_.config.windows) {
    // When a label is defined twice, the first definition wins.
    if (find(def.label)) continue;
    auto w = make_window(def, first);
    if (!first) first = w->view;
    windows_.emplace(def.label, std::move(w));
  }
  if (options_.on_ready) {
    // This runs from a main-loop callback, and an exception must not travel through GLib's C
    // frames. It is logged, and the windows stay.
    try {
      options_.on_ready(*this);
    } catch (const std::exception& e) {
      log_line(std::string("start-up failed: ") + e.what());
    } catch (...) {
      log_line("start-up failed");
    }
  }
  // With no window there is nothing whose closing could end the loop, so it is ended here.
  if (windows_.empty()) window_ended();
}

int GtkApp::run() {
  // If the last window went before the loop was entered, the quit had no loop to act on, and
  // gtk_main would then wait for a quit that does not come.
  if (!ended_) gtk_main();
  return 0;
}

// ended_ stays set, which also keeps rebuild from making further windows.
void GtkApp::window_ended() {
  ended_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkApp::on_window_destroyed(Window& window) {
  disconnect(window);
  // Taking the node out removes the window from the map at once but keeps the object alive until
  // this function returns, so `window` is still valid here and window_ended already sees the
  // smaller map.
  auto node = windows_.extract(window.label);
  // A window lost before start has finished setting started_ does not end the application.
  if (windows_.empty() && started_) window_ended();
}

// A closed window comes back as it was first made, beside the windows that
// are left: its view shares their page process.
GtkApp::Window* GtkApp::rebuild(std::string_view label) {
  // At least one window must be left, because the new view is attached to the page process of an
  // existing one.
  if (!started_ || ended_ || windows_.empty()) return nullptr;
  const auto& defs = options_.config.windows;
  const auto def =
      std::find_if(defs.begin(), defs.end(), [&](const WindowDef& d) { return d.label == label; });
  if (def == defs.end()) return nullptr;
  // Which of the remaining windows is used makes no difference to the result; the map's first is
  // simply at hand.
  auto w = make_window(*def, windows_.begin()->second->view);
  Window* made = w.get();
  windows_.emplace(def->label, std::move(w));
  return made;
}

// The page comes back at once the first few times; past the bound it waits
// until the oldest reload leaves the span, so that a page whose process
// ends at every load does not spin.
void GtkApp::on_page_process_ended(Window& window, WebKitWebProcessTerminationReason reason) {
  // A process ended on request is not brought back, and a reload already planned is not planned
  // twice.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window.reload_due) return;
  window.replay = true;
  const auto now = std::chrono::steady_clock::now();
  while (!window.reloads.empty() && now - window.reloads.front() >= kPageReloadSpan) {
    window.reloads.pop_front();
  }
  auto due = now;
  // With a bound of, say, 3 reloads in 60 s and reloads at 0, 5 and 10 s, an end at 12 s finds the
  // bound reached and is due at 60 s, 48 s later. Below the bound the due time is now.
  if (window.reloads.size() >= kPageReloads) due = window.reloads.front() + kPageReloadSpan;
  window.reload_due = due;
  // Rounded up, so that the timer does not run before the due time. The log rounds up to seconds
  // in the same way: 1 ms is shown as 1 s.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  if (due > now) {
    log_line("window `" + window.label + "`: its page loads again in " +
             std::to_string((wait.count() + 999) / 1000) + " s");
  }
  // The window may be closed, or the application gone, before the timer runs. The task therefore
  // holds a weak pointer and the window's label and serial, not the Window itself.
  post_to_gui_after(wait, [weak = weak_from_this(), label = window.label, serial = window.serial] {
    if (auto self = weak.lock()) self->reload_page(label, serial);
  });
}

void GtkApp::reload_page(const std::string& label, uint64_t serial) {
  Window* w = find(label);
  // Nothing is done when the window is gone, when another one has been built under its label, or
  // when no reload is planned any more.
  if (!w || w->serial != serial || !w->reload_due) return;
  w->reload_due.reset();
  // Records when the reload really starts, not when it was planned, as the bound counts loads that
  // took place.
  w->reloads.push_back(std::chrono::steady_clock::now());
  webkit_web_view_load_uri(w->view, w->uri.c_str());
}

// The pointer is borrowed and valid only until that window is destroyed, so it is looked up anew
// after each return to the event loop.
GtkApp::Window* GtkApp::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The form of find for requests that report a missing window as an error.
Result<GtkApp::Window*> GtkApp::require(std::string_view label) const {
  if (auto* w = find(label)) return w;
  return no_window(label);
}

GtkWindow* GtkApp::gtk_window(std::string_view label) const {
  auto* w = find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* GtkApp::web_view(std::string_view label) const {
  auto* w = find(label);
  return w ? w->view : nullptr;
}

bool GtkApp::page_loaded(std::string_view label) const {
  auto* w = find(label);
  return w && w->loaded;
}

std::string GtkApp::load_state(std::string_view label) const {
  auto* w = find(label);
  return w ? w->load_state : "no window labelled `" + std::string(label) + "`";
}

size_t GtkApp::subscriptions(std::string_view label, std::string_view event) const {
  auto* w = find(label);
  if (!w) return 0;
  return static_cast<size_t>(std::count_if(w->subscriptions.begin(), w->subscriptions.end(),
                                           [&](const ListenArgs& s) { return s.event == event; }));
}

// Has a value from the end of the page process until its reload begins.
std::optional<std::chrono::steady_clock::time_point> GtkApp::page_reload_due(
    std::string_view label) const {
  auto* w = find(label);
  return w ? w->reload_due : std::nullopt;
}

// ---- the bridge ----

void GtkApp::on_script_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Looks at the address the view shows when the message arrives, before the message itself is
  // read.
  const char* uri = webkit_web_view_get_uri(window.view);
  if (uri == nullptr || !is_app_uri(uri)) {
    webkit_script_message_reply_return_error_message(
        reply, "calls are taken only from the application's own pages");
    return;
  }
  // The page's script posts JSON text; it is taken whole, with its length,
  // and read within fixed bounds before anything is built from it.
  auto text = bridge_message_text(value);
  if (!text) {
    webkit_script_message_reply_return_error_message(reply, text.error().c_str());
    return;
  }
  auto message = read_bridge_message(*text);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  // From here on the reply belongs to a WebReply, so the answer may come long after this handler
  // has returned and from any thread.
  dispatch(window.label, message->cmd, std::move(message->args),
           std::make_shared<WebReply>(reply, jsc_value_get_context(value)));
}

void GtkApp::dispatch(const std::string& label, const std::string& name, json args,
                      std::shared_ptr<ReplySink> sink) {
  // Wrapping the sink first means each way out of this function leads to an answer, since the last
  // Reply copy rejects a call that nobody answered.
  Reply reply(std::move(sink), name);
  if (name.starts_with(kShellPrefix)) {
    shell_command(label, name, args, reply);
    return;
  }
  // The call gets a copy of the reply. The local one stays usable when the handler moves its own
  // away or throws, and a rejection after an earlier answer is ignored.
  CommandCall call{name, std::move(args), label, reply};
  bool handled = false;
  try {
    // With no handler configured, each name outside the shell's own counts as unknown.
    handled = options_.commands && options_.commands(*this, call);
  } catch (const std::exception& e) {
    reply.reject("command `" + name + "` failed: " + e.what());
    return;
  } catch (...) {
    reply.reject("command `" + name + "` failed");
    return;
  }
  if (!handled) reply.reject("unknown command `" + name + "`");
}

namespace {

using ShellHandler = void (*)(GtkApp::Window& window, const std::string& name, const json& args,
                              Reply& reply);

// Adds a subscription and answers with the handler's id, which unlisten takes later. Subscribing
// the same handler to the same event twice leaves one entry, so the event is not delivered to it
// twice.
void listen(GtkApp::Window& window, const std::string& name, const json& args, Reply& reply) {
  auto listen = read_listen_args(args, name);
  if (!listen) return reply.reject(listen.error());
  auto& subs = window.subscriptions;
  const bool known = std::any_of(subs.begin(), subs.end(), [&](const ListenArgs& s) {
    return s.event == listen->event && s.handler == listen->handler;
  });
  // Copied now, because the next step but one moves the arguments into the list.
  const uint64_t id = listen->handler;
  const std::string event = listen->event;
  if (!known) subs.push_back(std::move(*listen));
  reply.resolve(json(id));
  if (!window.replay) return;
  if (auto last = window.last_events.find(event); last != window.last_events.end()) {
    // Sent to the new handler alone; the others have had this event already or get it when they
    // subscribe. The call's answer was given first.
    send_event(window, event, json::array({id}), last->second);
  }
}

// Removes the entry that matches both event and id. When there is none the call still succeeds, so
// a page may unlisten twice.
void unlisten(GtkApp::Window& window, const std::string& name, const json& args, Reply& reply) {
  auto unlisten = read_unlisten_args(args, name);
  if (!unlisten) return reply.reject(unlisten.error());
  std::erase_if(window.subscriptions, [&](const ListenArgs& s) {
    return s.event == unlisten->event && s.handler == unlisten->event_id;
  });
  reply.resolve(json(nullptr));
}

// The shell commands this shell carries out; every other granted one is
// refused as not available.
struct ShellRoute {
  std::string_view module;
  std::string_view command;
  ShellHandler handler;
};
// A command works only when it has an entry here and the configuration also knows it and grants it
// to the calling window.
constexpr ShellRoute kShellRoutes[] = {
    {"event", "listen", listen},
    {"event", "unlisten", unlisten},
};

}  // namespace

// Checks in a fixed order: the form of the name, the window's permission, the route, and last
// whether the window still exists. A page without the permission is therefore not told whether the
// command has a handler.
void GtkApp::shell_command(const std::string& label, const std::string& name, const json& args,
                           Reply& reply) {
  auto parsed = parse_shell_name(name);
  if (!parsed) return reply.reject("unknown shell command `" + name + "`");
  switch (shell_command_access(options_.config, *parsed, label)) {
    case ShellAccess::Unknown:
      return reply.reject("unknown shell command `" + name + "`");
    case ShellAccess::NotGranted:
      return reply.reject("shell command `" + name + "` is not allowed in window `" + label + "`");
    case ShellAccess::Granted:
      break;
  }
  for (const auto& route : kShellRoutes) {
    if (route.module != parsed->module || route.command != parsed->command) continue;
    auto* w = find(label);
    if (!w) return reply.reject(no_window(label).text);
    return route.handler(*w, name, args, reply);
  }
  reply.reject("shell command `" + name + "` is not available to pages");
}

// ---- events ----

void GtkApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  post_event(std::string(label), event, payload);
}

void GtkApp::emit_all(std::string_view event, const json& payload) {
  post_event(std::nullopt, event, payload);
}

void GtkApp::post_event(std::optional<std::string> label, std::string_view event,
                        const json& payload) {
  // The payload is turned into text on the calling thread, so the caller may change or drop it
  // afterwards. The event is posted even from the GUI thread, which keeps it behind those posted
  // earlier.
  post_to_gui([weak = weak_from_this(), label = std::move(label), event = std::string(event),
               text = dump_json(payload)] {
    if (auto self = weak.lock()) self->deliver_event(label, event, text);
  });
}

void GtkApp::deliver_event(const std::optional<std::string>& label, const std::string& event,
                           const std::string& payload) {
  for (auto& [l, w] : windows_) {
    if (label && l != *label) continue;
    // Stored before looking for subscribers, so an event that arrives while a page is still
    // reloading can be replayed once it subscribes.
    w->last_events.insert_or_assign(event, payload);
    json ids = json::array();
    for (const auto& s : w->subscriptions) {
      if (s.event == event) ids.push_back(s.handler);
    }
    if (ids.empty()) continue;
    // One JavaScript call serves all matching handlers of the window: ids 3 and 7 go out together
    // as [3,7].
    send_event(*w, event, ids, payload);
  }
}

// ---- window requests ----

bool GtkApp::has_window(std::string_view label) {
  // Here and in the requests below the closure may capture by reference, since run_on_gui hands
  // back its result and the captured variables live until then.
  return run_on_gui([&] { return find(label) != nullptr; });
}

Status GtkApp::show(std::string_view label) {
  return run_on_gui([&]() -> Status {
    Window* w = find(label);
    // The only request that brings a closed window back. It still fails for an unknown label,
    // after the loop has ended and when no window is left.
    if (!w) w = rebuild(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->window);
    return {};
  });
}

Status GtkApp::hide(std::string_view label) {
  return run_on_gui([&]() -> Status {
    auto w = require(label);
    if (!w) return Error{w.error()};
    gtk_widget_hide((*w)->window);
    return {};
  });
}

Status GtkApp::unminimize(std::string_view label) {
  return run_on_gui([&]() -> Status {
    auto w = require(label);
    if (!w) return Error{w.error()};
    gtk_window_deiconify(GTK_WINDOW((*w)->window));
    return {};
  });
}

Status GtkApp::focus(std::string_view label) {
  return run_on_gui([&]() -> Status {
    auto w = require(label);
    if (!w) return Error{w.error()};
    GtkWidget* win = (*w)->window;
    // A window that has not been shown has no GdkWindow yet; realizing it creates the one that the
    // server time is asked through.
    gtk_widget_realize(win);
    // The X server's own time, so that a window manager's focus-stealing
    // prevention lets the request through.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(win);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(win), time);
    return {};
  });
}

Status GtkApp::set_position(std::string_view label, int32_t x, int32_t y) {
  return run_on_gui([&]() -> Status {
    auto w = require(label);
    if (!w) return Error{w.error()};
    const int scale = std::max(1, gtk_widget_get_scale_factor((*w)->window));
    // GTK moves windows in logical pixels, so positions are rounded to the scale: x = 101 at scale
    // 2 becomes 50, which is 100 physical pixels.
    gtk_window_move(GTK_WINDOW((*w)->window), to_logical(x, scale), to_logical(y, scale));
    return {};
  });
}

Result<PhysicalSize> GtkApp::outer_size(std::string_view label) {
  return run_on_gui([&]() -> Result<PhysicalSize> {
    auto w = require(label);
    if (!w) return Error{w.error()};
    GtkWidget* win = (*w)->window;
    const int scale = std::max(1, gtk_widget_get_scale_factor(win));
    int width = 0, height = 0;
    GdkWindow* gdk = gtk_widget_get_window(win);
    // Only a mapped window has a frame to measure. Otherwise GTK's own size is used, which leaves
    // out the window manager's title bar and borders.
    if (gdk && gtk_widget_get_mapped(win)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(win), &width, &height);
    }
    // A negative size would turn into a huge unsigned number, so it is raised to 0 first.
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width) * scale),
                        static_cast<uint32_t>(std::max(0, height) * scale)};
  });
}

Result<std::optional<Monitor>> GtkApp::current_monitor(std::string_view label) {
  return run_on_gui([&]() -> Result<std::optional<Monitor>> {
    auto w = require(label);
    if (!w) return Error{w.error()};
    GtkWidget* win = (*w)->window;
    // Gives a window that is still hidden a GdkWindow, without which no monitor can be looked up.
    gtk_widget_realize(win);
    GdkWindow* gdk = gtk_widget_get_window(win);
    if (!gdk) return std::optional<Monitor>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(win), gdk);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  });
}

Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  return run_on_gui([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display without a primary monitor is a valid answer with no value; only a missing display
    // is an error.
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  });
}

Status GtkApp::close(std::string_view label) {
  return run_on_gui([&]() -> Status {
    auto w = require(label);
    if (!w) return Error{w.error()};
    // The destroy signal runs inside this call and frees the Window, so `w` is dangling
    // afterwards.
    gtk_widget_destroy((*w)->window);
    return {};
  });
}

void GtkApp::give_up_focus(std::string_view label, std::chrono::milliseconds limit,
                           std::function<void(FocusHandover)> done) {
  // Posted even when called on the GUI thread, so that `done` cannot run before the caller has its
  // return.
  post_to_gui([weak = weak_from_this(), label = std::string(label), limit,
               done = std::move(done)]() mutable {
    auto self = weak.lock();
    Window* w = self ? self->find(label) : nullptr;
    if (!w || !gtk_window_is_active(GTK_WINDOW(w->window))) return done(FocusHandover::NotHeld);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // Read before hiding, to tell our own window from others in the later checks. It is 0 without
    // X11, where the id is not needed.
    const unsigned long xid = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
    gtk_widget_hide(w->window);
    self->await_focus_elsewhere(std::move(label), w->serial, xid,
                                std::chrono::steady_clock::now() + limit, std::move(done));
  });
}

// Looks once and, if the focus has not moved, plans the next look in 20 ms. The focus is checked
// before the deadline, so there is at least one look even with a limit of 0, and a handover seen
// right at the limit still counts as Moved.
void GtkApp::await_focus_elsewhere(std::string label, uint64_t serial, unsigned long xid,
                                   std::chrono::steady_clock::time_point until,
                                   std::function<void(FocusHandover)> done) {
  constexpr auto kLook = std::chrono::milliseconds(20);
  Window* w = find(label);
  // A window closed or rebuilt during the wait is no longer ours to ask, which focus_elsewhere is
  // told by a null pointer.
  GtkWindow* own = w && w->serial == serial ? GTK_WINDOW(w->window) : nullptr;
  if (focus_elsewhere(own, xid)) return done(FocusHandover::Moved);
  if (std::chrono::steady_clock::now() >= until) return done(FocusHandover::Nowhere);
  post_to_gui_after(kLook, [weak = weak_from_this(), label = std::move(label), serial, xid, until,
                            done = std::move(done)]() mutable {
    if (auto self = weak.lock()) {
      // The deadline is passed on unchanged, so the looks together stay within one limit.
      self->await_focus_elsewhere(std::move(label), serial, xid, until, std::move(done));
    } else {
      // The application has gone during the wait; `done` still has to run, so that whoever waits
      // for it is released.
      done(FocusHandover::NotHeld);
    }
  });
}

// ---- building and running ----

void prepare_page_engine() {
  // JavaScriptCore's collector marks with a helper thread per core. For
  // three small pages, and the bridge's values on this side, waking them all
  // at each collection costs more than the marking: with one marker the
  // program and its page process idle at about two thirds of the CPU time
  // (`make bench-app`). A value the user set is kept.
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
}

// Sets up the toolkit, then the application object, and leaves the windows to the loop. The steps
// depend on each other: the GUI thread has to be marked before anything is posted, and init must
// succeed before start is planned.
Result<std::shared_ptr<App>> build_app(AppOptions options) {
  g_set_prgname("tellanvoss");
  // gtk_init would end the process without a display; this form returns false, and the error can
  // name the display that was tried. An empty DISPLAY is reported as unset.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(
        std::string("cannot open the display") +
        (display && *display ? std::string(" ") + display : std::string(" (DISPLAY is unset)")));
  }
  mark_gui_thread();
  // GLib accepts the application name only once per process, so a second build must not set it
  // again.
  static std::once_flag named;
  if (!options.config.product_name.empty()) {
    std::call_once(named, [&] { g_set_application_name(options.config.product_name.c_str()); });
  }
  auto app = std::make_shared<GtkApp>(std::move(options));
  if (auto ok = app->init(); !ok) return fail(ok.error());
  // Posting lets the caller receive the handle before on_ready runs. If the caller drops the
  // application before the loop starts, the weak pointer is empty and nothing is built.
  post_to_gui([weak = std::weak_ptr<GtkApp>(app)] {
    if (auto self = weak.lock()) self->start();
  });
  return std::shared_ptr<App>(std::move(app));
}

int run_event_loop(App& app) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  // Only this implementation has a GTK loop to run; another App gives exit code 1.
  if (!gtk) return 1;
  return gtk->run();
}

}  // namespace tv::shell
