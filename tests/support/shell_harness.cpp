/*
 * Brings up one X display with a window manager and session bus per process, builds the
 * application against it, and turns GLib's default main context by hand so that asynchronous
 * WebKit work reads like plain calls. Starting a harness fetches the cached desktop, links the
 * bus, sets the environment and only then builds the application. Scripts and snapshots follow one
 * pattern: start the request, pump until a shared state is marked done, then read the result. That
 * state is shared with the callback, which may fire after the caller has timed out.
 */
#include "support/shell_harness.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/app_config.h"
#include "support/services.h"
#include "support/test_env.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <gdk/gdkx.h>
#undef Status

namespace tv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Xvfb with openbox and a session bus (PrivateBus::session_for_this_process),
// shared by the tests of one process.
struct Desktop {
  // Members are destroyed in reverse order, so the window manager is stopped before the display it
  // is connected to.
  std::unique_ptr<Xvfb> x;
  BackgroundProcess wm;
  std::unique_ptr<TempDir> home;  // openbox's own HOME, and the bus's socket
};

// Builds the desktop on the first call and returns the same pointer afterwards. A failure is
// remembered as well, so later calls give the same error at once instead of repeating the slow
// start; the parts already started are stopped when the unfinished `made` is dropped.
Result<Desktop*> desktop() {
  static std::mutex lock;
  static std::unique_ptr<Desktop> d;
  static std::string failure;
  std::lock_guard guard(lock);
  if (d) return d.get();
  if (!failure.empty()) return fail(failure);
  auto made = std::make_unique<Desktop>();
  auto x = Xvfb::start();
  if (!x) return fail(failure = x.error());
  made->x = std::move(*x);
  made->home = std::make_unique<TempDir>();
  SpawnOptions options;
  options.extra_env = {"DISPLAY=" + made->x->display(), "HOME=" + made->home->path().string(),
                       "XDG_CONFIG_HOME=" + (made->home->path() / "config").string(),
                       "XDG_CACHE_HOME=" + (made->home->path() / "cache").string()};
  auto wm = spawn_process({"/usr/bin/openbox", "--sm-disable"}, options);
  if (!wm) return fail(failure = "openbox: " + wm.error() + " (install the Debian package openbox)");
  made->wm = BackgroundProcess(std::move(*wm));
  // A window manager that follows the EWMH convention sets this root property once it is running,
  // and xprop then prints a "window id". Waiting for it keeps application windows from appearing
  // before openbox manages the display.
  const std::string check =
      "DISPLAY=" + made->x->display() + " xprop -root _NET_SUPPORTING_WM_CHECK";
  if (!wait_until([&] { return run_command(check).output.find("window id") != std::string::npos; },
                  10s)) {
    return fail(failure = "openbox did not take over the display");
  }
  // The bus has no handle in Desktop because it must outlive this object and end only after the
  // process has.
  if (auto bus = PrivateBus::session_for_this_process(made->home->path() / "bus",
                                                     made->home->path() / "bus/socket");
      !bus) {
    return fail(failure = "session bus: " + bus.error());
  }
  d = std::move(made);
  return d.get();
}

// Points $XDG_RUNTIME_DIR/bus (the test's own runtime directory) at the
// desktop's session bus.
Status link_session_bus(const Desktop& d) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return fail("XDG_RUNTIME_DIR is not set");
  const fs::path link = fs::path(runtime) / "bus";
  std::error_code ec;
  // is_symlink is asked too because exists follows links: a link whose target is gone would look
  // absent, and create_symlink would then fail on the taken name. An entry already there is kept,
  // so a second start with the same runtime directory succeeds.
  if (fs::is_symlink(link, ec) || fs::exists(link, ec)) return {};
  fs::create_symlink(d.home->path() / "bus/socket", link, ec);
  if (ec) return fail("cannot link " + link.string() + ": " + ec.message());
  return {};
}

// The state of one JavaScript call, shared with its callback (which may come
// after eval has given up waiting).
struct EvalState {
  bool done = false;
  bool ok = false;
  std::string text;
};

// Takes ownership of the heap-allocated shared_ptr that eval released into `data`, so every return
// path frees it. After a timeout this box is the last owner and keeps the state alive for the
// writes below.
void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<EvalState>> box(static_cast<std::shared_ptr<EvalState>*>(data));
  auto& state = **box;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  // Setting this before the text is harmless: the waiting predicate runs on the same thread, and
  // only after this callback has returned.
  state.done = true;
  if (!value) {
    state.text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  state.ok = true;
  state.text = text ? text : "null";
  g_free(text);
  g_object_unref(value);
}

struct SnapshotState {
  bool done = false;
  cairo_surface_t* surface = nullptr;
  std::string error;
};

void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<SnapshotState>> box(
      static_cast<std::shared_ptr<SnapshotState>*>(data));
  auto& state = **box;
  GError* error = nullptr;
  state.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  state.done = true;
  if (!state.surface) {
    state.error = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
  }
}

}  // namespace

// Needs 0 <= x < width and 0 <= y < height; nothing is checked. With width 100, pixel (3, 2)
// starts at byte (2 * 100 + 3) * 4 = 812.
std::array<uint8_t, 4> Snapshot::pixel(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

// The exit code is dropped, so the caller has to judge success from the output.
std::string run_on_display(const std::string& display, const std::string& command_line) {
  return run_command("DISPLAY=" + display + " " + command_line).output;
}

shell::AppOptions ShellHarness::real_options() {
  shell::AppOptions options;
  options.config = build_app_config();
  return options;
}

Result<std::unique_ptr<ShellHarness>> ShellHarness::start(shell::AppOptions options) {
  auto d = desktop();
  if (!d) return fail(d.error());
  if (auto bus = link_session_bus(**d); !bus) return fail("session bus: " + bus.error());
  // The environment must be set before build_app, since GTK picks its backend and display from it.
  // X11 is forced because xid() and the xprop and xdotool helpers need real X windows.
  set_env("DISPLAY", (*d)->x->display());
  unset_env("WAYLAND_DISPLAY");
  set_env("GDK_BACKEND", "x11");
  set_env("NO_AT_BRIDGE", "1");
  auto app = shell::build_app(std::move(options));
  if (!app) return fail("build_app: " + app.error());
  std::unique_ptr<ShellHarness> h(new ShellHarness());
  h->app_ = std::move(*app);
  // A borrowed pointer into the object app_ owns, valid only as long as that object lives.
  h->gtk_ = dynamic_cast<shell::GtkApp*>(h->app_.get());
  if (!h->gtk_) return fail("build_app gave an application that is not the GTK one");
  return h;
}

ShellHarness::~ShellHarness() {
  // Gives up only this handle's share: a copy taken through shared_app() keeps the application
  // alive. The pump afterwards runs the work that the teardown queued on the loop.
  app_.reset();
  pump_for(100ms);
}

const std::string& ShellHarness::display() const {
  static const std::string none;
  auto d = desktop();
  return d ? (*d)->x->display() : none;
}

// Each round runs every ready source without blocking, then asks pred, so pred is asked at least
// once even with a zero limit. The clock is read only between rounds, so a slow callback can
// stretch the wait past the limit.
bool ShellHarness::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  GMainContext* context = g_main_context_default();
  for (;;) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (pred()) return true;
    if (Clock::now() >= deadline) return pred();
    // Wait briefly for the next source instead of spinning.
    std::this_thread::sleep_for(2ms);
  }
}

void ShellHarness::pump_for(std::chrono::milliseconds time) {
  const auto deadline = Clock::now() + time;
  // The predicate itself ends the wait; the extra second keeps the limit from cutting in first.
  // For 100 ms the limit passed is 1100 ms.
  pump_until([&] { return Clock::now() >= deadline; }, time + 1s);
}

Status ShellHarness::wait_loaded(std::string_view label, std::chrono::milliseconds limit) {
  const auto begun = Clock::now();
  const auto deadline = begun + limit;
  const std::string name(label);
  auto gave_up = [&](const std::string& why) -> Status {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    std::string text = "the page of `" + name + "` " + why + " (waited " +
                       std::to_string(waited) + " ms)";
    std::fprintf(stderr, "[harness] %s\n", text.c_str());
    return fail(text);
  };
  // A failed load or an ended page process is final: nothing loads the page
  // again, so the wait ends there.
  auto given_up = [&] {
    const std::string state = gtk_->load_state(label);
    return state.starts_with("load failed") || state.starts_with("its page process ended");
  };
  // The pump also stops on a final failure, so page_loaded is asked again to tell success from
  // that. The checks below go from the widest cause to the narrowest: no windows at all, no such
  // label, then a page that did not load.
  if (!pump_until(
          [&] { return gtk_->started() && (gtk_->page_loaded(label) || given_up()); }, limit) ||
      !gtk_->page_loaded(label)) {
    if (!gtk_->started()) return gave_up("never got a window: the windows were not created");
    if (!gtk_->web_view(label)) return gave_up("has no window labelled `" + name + "`");
    return gave_up("did not load; last seen: " + gtk_->load_state(label));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The script gets what is left of the limit but at least a second, so a page that loads late can
  // still answer. With a 30 s limit and a load after 29.5 s, the 500 ms left become 1000 ms.
  auto bridge = eval(label, "return typeof window.__TELLANVOSS__;", std::max(left, 1000ms));
  if (!bridge) return gave_up("loaded, but its script did not answer: " + bridge.error());
  // eval gives JSON text, so the expected string carries its own quotes; a missing bridge gives
  // "undefined" in quotes.
  if (*bridge != "\"object\"") return gave_up("loaded without the bridge (" + *bridge + ")");
  return {};
}

// The limit applies to the start and again to each window, not to the whole: three windows at 30 s
// may take about two minutes. The first window that fails ends the wait.
Status ShellHarness::wait_all_loaded(std::chrono::milliseconds limit) {
  if (!pump_until([&] { return gtk_->started(); }, limit)) return fail("the windows were not created");
  for (const auto& def : gtk_->config().windows) {
    if (auto ok = wait_loaded(def.label, limit); !ok) return ok;
  }
  return {};
}

Result<std::string> ShellHarness::eval(std::string_view label, std::string_view body,
                                       std::chrono::milliseconds limit) {
  WebKitWebView* view = gtk_->web_view(label);
  if (!view) return fail("no window labelled `" + std::string(label) + "`");
  // The line break after the body keeps a trailing // comment in it from swallowing the closing
  // brace. Undefined is turned into null first because JSON.stringify(undefined) gives no text. A
  // body of `return 'a'` yields "a" with its quotes.
  const std::string script = "const __tvValue = await (async () => {\n" + std::string(body) +
                             "\n})();\nreturn JSON.stringify(__tvValue === undefined ? null : "
                             "__tvValue);";
  auto state = std::make_shared<EvalState>();
  // No world name is passed, so the script runs in the page's own world and sees its globals. No
  // cancellable is passed either: after a timeout the script may still run on in the page.
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      nullptr, eval_finished, std::make_unique<std::shared_ptr<EvalState>>(state).release());
  if (!pump_until([&] { return state->done; }, limit)) return fail("the script did not finish in time");
  if (!state->ok) return fail(state->text);
  return state->text;
}

Result<json> ShellHarness::eval_json(std::string_view label, std::string_view body,
                                     std::chrono::milliseconds limit) {
  auto text = eval(label, body, limit);
  if (!text) return fail(text.error());
  auto value = parse_json_strict(*text);
  if (!value) return fail("not JSON: " + *text);
  return *value;
}

// A failed evaluation counts as "not yet" and is retried. Each evaluation gets the full limit, so
// one begun just before a 10 s deadline can stretch the wait to nearly 20 s.
bool ShellHarness::wait_js(std::string_view label, std::string_view body,
                           std::string_view expected, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto text = eval(label, body, limit);
    if (text && *text == expected) return true;
    if (Clock::now() >= deadline) return false;
    pump_for(20ms);
  }
}

unsigned long ShellHarness::xid(std::string_view label) {
  GtkWindow* window = gtk_->gtk_window(label);
  if (!window) return 0;
  // Realizing creates the underlying X window, so a window that was never shown has an id as well.
  // 0 means there is none.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

std::string ShellHarness::xprop(std::string_view label) {
  return run_on_display(display(), "xprop -id " + std::to_string(xid(label)));
}

Status ShellHarness::click(std::string_view label, int x, int y) {
  const unsigned long id = xid(label);
  if (id == 0) return fail("no window labelled `" + std::string(label) + "`");
  auto r = run_command("DISPLAY=" + display() + " xdotool mousemove --window " +
                       std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) +
                       " click 1");
  if (r.exit_code != 0) return fail("xdotool: " + r.output);
  // The loop stands still while xdotool runs, so the click reaches the page only during this pump.
  // Success means that xdotool worked, not that the page reacted.
  pump_for(200ms);
  return {};
}

fs::path ShellHarness::artefact_dir() {
  fs::path dir = fs::path(TELLANVOSS_BINARY_DIR) / "test-artefacts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Result<Snapshot> ShellHarness::snapshot(std::string_view label, const std::string& name,
                                        std::chrono::milliseconds limit,
                                        WebKitSnapshotRegion region) {
  WebKitWebView* view = gtk_->web_view(label);
  if (!view) return fail("no window labelled `" + std::string(label) + "`");
  auto state = std::make_shared<SnapshotState>();
  webkit_web_view_get_snapshot(view, region,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                               snapshot_finished,
                               std::make_unique<std::shared_ptr<SnapshotState>>(state).release());
  if (!pump_until([&] { return state->done; }, limit)) return fail("no snapshot in time");
  if (!state->surface) return fail("snapshot: " + state->error);
  // Takes ownership of the surface, so each return below releases it.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      state->surface, &cairo_surface_destroy);
  Snapshot shot;
  shot.png = artefact_dir() / (name + ".png");
  // Written before the format check, so the picture is kept even when the pixels cannot be read
  // below.
  if (cairo_surface_write_to_png(surface.get(), shot.png.c_str()) != CAIRO_STATUS_SUCCESS) {
    return fail("cannot write " + shot.png.string());
  }
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(surface.get());
  shot.width = cairo_image_surface_get_width(surface.get());
  shot.height = cairo_image_surface_get_height(surface.get());
  // Source rows may be padded beyond width * 4 bytes, so they are stepped by stride, while rgba is
  // packed without gaps as pixel() expects.
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  if (!data || cairo_image_surface_get_format(surface.get()) != CAIRO_FORMAT_ARGB32) {
    return fail("snapshot: not an ARGB32 image");
  }
  shot.rgba.resize(static_cast<size_t>(shot.width) * shot.height * 4);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      // ARGB32 is a native-endian 32-bit value with alpha in the top byte, so reading it whole
      // makes the shifts right on either byte order.
      uint32_t p;
      std::memcpy(&p, data + y * stride + x * 4, 4);
      const uint8_t a = p >> 24;
      // Cairo stores colours multiplied by alpha; this divides it out again, rounding to nearest.
      // A stored 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 gives 0 to avoid
      // dividing by zero, and the cap keeps a colour above its alpha from wrapping.
      auto un = [a](uint32_t c) -> uint8_t {
        return a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      uint8_t* out = &shot.rgba[(static_cast<size_t>(y) * shot.width + x) * 4];
      out[0] = un((p >> 16) & 0xff);
      out[1] = un((p >> 8) & 0xff);
      out[2] = un(p & 0xff);
      out[3] = a;
    }
  }
  return shot;
}

}  // namespace tv::test
