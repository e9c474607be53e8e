// The three windows as the window manager sees them, window requests, focus,
// windows built again after they were closed, pages whose process ended,
// and the end of the event loop; real GTK windows under Xvfb with openbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/runtime.h"
#include "shell/gui_thread.h"
#include "support/program.h"
#include "support/services.h"
#include "support/shell_harness.h"
#include "support/test_env.h"
#include "support/x11_windows.h"

namespace tv::test {
namespace {

using shell::App;

// An empty text, as xprop_line() gives for a property that is not set, contains none of the parts
// asked for here.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "name(TYPE) = value" line of an xprop listing, or empty.
std::string xprop_line(const std::string& listing, const std::string& name) {
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // The bracket ends the name, so _NET_WM_STATE does not match a longer name that begins with
    // it. Matching at position 0 keeps WM_NAME from finding _NET_WM_NAME.
    if (line.rfind(name + "(", 0) == 0) return line;
  }
  return {};
}

// The lines of a block property (WM_HINTS, WM_NORMAL_HINTS) after its name.
std::string xprop_block(const std::string& listing, const std::string& name) {
  const auto at = listing.find(name + "(");
  if (at == std::string::npos) return {};
  std::string block;
  std::istringstream in(listing.substr(at));
  std::string line;
  std::getline(in, line);
  // xprop indents the lines that belong to a property, so the first line without an indent starts
  // the next one.
  while (std::getline(in, line) && !line.empty() && (line[0] == '\t' || line[0] == ' ')) {
    block += line + "\n";
  }
  return block;
}

// Tests call start() themselves, since some need their own hooks or runtime in the options first.
// What a window looks like from outside is read with xprop and xwininfo, from the X server and not
// from GTK, so the checks cover what the window manager made of each request. Such changes arrive
// later than the call that asked for them, which is why nearly every step pumps the loop until a
// condition holds.
class ShellWindowsTest : public IsolatedTest {
 protected:
  void start(shell::AppOptions options = ShellHarness::real_options()) {
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
  }
  // IsViewable means that the window and all its ancestors are mapped. GTK's own visible flag is
  // set as soon as show is called, before the window manager has acted.
  bool mapped(std::string_view label) {
    const auto info = run_on_display(harness->display(),
                                     "xwininfo -id " + std::to_string(harness->xid(label)));
    return contains(info, "Map State: IsViewable");
  }
  // The pause after mapping lets the window manager finish its follow-up work, such as the frame
  // and the state properties, before a test reads them.
  void show_and_wait(std::string_view label) {
    ASSERT_TRUE(harness->app().show(label));
    ASSERT_TRUE(harness->pump_until([&] { return mapped(label); }, 10s)) << label;
    harness->pump_for(300ms);
  }

  std::unique_ptr<ShellHarness> harness;
};

TEST_F(ShellWindowsTest, AllWindowsExistHiddenFromTheFirstMomentAndHiddenPagesGetEvents) {
  std::map<std::string, std::pair<bool, bool>> at_ready;  // label -> {exists, visible}
  auto options = ShellHarness::real_options();
  // Takes notes while the program starts; the expectations come later, once start() has returned.
  // The cast is to a reference, so another kind of App would throw instead of giving null.
  options.on_ready = [&](App& app) {
    auto& gtk = dynamic_cast<shell::GtkApp&>(app);
    for (const char* label : {"widget", "settings", "history"}) {
      GtkWindow* w = gtk.gtk_window(label);
      at_ready[label] = {app.has_window(label), w && gtk_widget_get_visible(GTK_WIDGET(w))};
    }
  };
  start(std::move(options));
  ASSERT_TRUE(harness->wait_all_loaded());
  for (const char* label : {"widget", "settings", "history"}) {
    // A label that the hook never filled in reads as {false, false} and fails here too.
    EXPECT_EQ(at_ready[label], std::make_pair(true, false)) << label;
    EXPECT_FALSE(mapped(label)) << label;
  }
  // The hidden settings page has run its script: its own subscription stands.
  ASSERT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("settings", "tv-setup") > 0; }, 10s));
  // transformCallback turns the function into an id that can be sent as the handler. The listen
  // call is awaited, so the subscription stands before the event below is emitted.
  auto sub = harness->eval("settings", R"(
    window.__setup = [];
    const id = window.__TELLANVOSS__.transformCallback((e) => window.__setup.push(e.payload));
    await window.__TELLANVOSS__.invoke('shell:event|listen',
        { event: 'tv-setup', target: { kind: 'Any' }, handler: id });)");
  ASSERT_TRUE(sub) << sub.error();
  harness->app().emit_all("tv-setup", json{{"running", true}, {"step", "downloading uv"}});
  ASSERT_TRUE(harness->wait_js("settings", "return window.__setup.length;", "1"));
  auto got = harness->eval_json("settings", "return window.__setup[0];");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (json{{"running", true}, {"step", "downloading uv"}}));
  // Receiving the event must not have brought the window up.
  EXPECT_FALSE(mapped("settings"));
}

TEST_F(ShellWindowsTest, WidgetIsAboveStickyOutOfTaskbarNeverFocusedAndUndecorated) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  // All three are shown first because the window manager writes its properties, such as the frame
  // extents, when it takes charge of a mapped window.
  for (const char* label : {"widget", "settings", "history"}) show_and_wait(label);

  const std::string widget = harness->xprop("widget");
  const std::string state = xprop_line(widget, "_NET_WM_STATE");
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE")) << state;
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR")) << state;
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_PAGER")) << state;
  // Sticky: on every desktop (openbox says so through _NET_WM_DESKTOP).
  EXPECT_TRUE(contains(xprop_line(widget, "_NET_WM_DESKTOP"), "= 4294967295") ||
              contains(state, "_NET_WM_STATE_STICKY"))
      << widget;
  // With the input hint off, the window manager does not give the window the keyboard focus.
  EXPECT_TRUE(contains(xprop_block(widget, "WM_HINTS"), "accepts input or input focus: False"))
      << widget;
  // Motif hints: flags = decorations, decorations = none.
  EXPECT_TRUE(contains(xprop_line(widget, "_MOTIF_WM_HINTS"), "= 0x2, 0x0")) << widget;
  // The Motif hint is the request and this is the answer: no frame on any of the four sides.
  EXPECT_TRUE(contains(xprop_line(widget, "_NET_FRAME_EXTENTS"), "= 0, 0, 0, 0")) << widget;
  EXPECT_TRUE(contains(xprop_line(widget, "WM_CLASS"), "\"tellanvoss\"")) << widget;
  EXPECT_TRUE(contains(widget, "Icon (32 x 32)")) << widget;
  // Equal minimum and maximum sizes make the window one that cannot be resized.
  EXPECT_TRUE(contains(xprop_block(widget, "WM_NORMAL_HINTS"), "minimum size: 340 by 84"));
  EXPECT_TRUE(contains(xprop_block(widget, "WM_NORMAL_HINTS"), "maximum size: 340 by 84"));

  const std::string settings = harness->xprop("settings");
  EXPECT_FALSE(contains(xprop_line(settings, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(contains(xprop_block(settings, "WM_HINTS"), "accepts input or input focus: True"));
  // The same property as for the widget, the other way round: settings has a frame.
  EXPECT_FALSE(contains(xprop_line(settings, "_NET_FRAME_EXTENTS"), "= 0, 0, 0, 0")) << settings;
  const std::string settings_size = xprop_block(settings, "WM_NORMAL_HINTS");
  EXPECT_TRUE(contains(settings_size, "minimum size: 560 by 600")) << settings_size;
  EXPECT_TRUE(contains(settings_size, "maximum size: 560 by 600")) << settings_size;
  EXPECT_TRUE(contains(xprop_line(settings, "_NET_WM_NAME"), "\"Tellanvoss Settings\""));

  const std::string history = harness->xprop("history");
  // Without a maximum the history window can grow, which the resize action below confirms;
  // settings, fixed at 560 by 600, must lack that action.
  EXPECT_FALSE(contains(xprop_block(history, "WM_NORMAL_HINTS"), "maximum size")) << history;
  EXPECT_TRUE(contains(xprop_line(history, "_NET_WM_NAME"), "\"Tellanvoss History\""));
  EXPECT_TRUE(contains(xprop_line(history, "_NET_WM_ALLOWED_ACTIONS"), "_NET_WM_ACTION_RESIZE"));
  EXPECT_FALSE(contains(xprop_line(settings, "_NET_WM_ALLOWED_ACTIONS"), "_NET_WM_ACTION_RESIZE"));
}

TEST_F(ShellWindowsTest, WindowRequestsInPhysicalPixels) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  auto& app = harness->app();
  // Before it is shown, as placement asks at start-up.
  auto size = app.outer_size("widget");
  ASSERT_TRUE(size) << size.error();
  // The size is already right although the window was never mapped, so a position can be worked
  // out before it appears.
  EXPECT_EQ(*size, (shell::PhysicalSize{340, 84}));
  auto monitor = app.current_monitor("widget");
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE(monitor->has_value());
  // Two layers are taken off: the result of the request, then the monitor that may be absent. At
  // scale 1.0 physical and logical pixels are the same numbers.
  EXPECT_EQ(**monitor, (shell::Monitor{0, 0, 1280, 800, 1.0}));
  auto primary = app.primary_monitor();
  ASSERT_TRUE(primary) << primary.error();
  // An X server need not name a primary monitor, so none is accepted, but one that is named must
  // be this one.
  if (primary->has_value()) {
    EXPECT_EQ(**primary, (shell::Monitor{0, 0, 1280, 800, 1.0}));
  }

  // 916 + 340 = 1256 and 692 + 84 = 776, so 24 pixels stay free at the right and at the bottom of
  // the screen.
  ASSERT_TRUE(app.set_position("widget", 916, 692));
  show_and_wait("widget");
  const auto info =
      run_on_display(harness->display(), "xwininfo -id " + std::to_string(harness->xid("widget")));
  // The widget has no frame, so its contents start exactly at the requested position.
  EXPECT_TRUE(contains(info, "Absolute upper-left X:  916")) << info;
  EXPECT_TRUE(contains(info, "Absolute upper-left Y:  692")) << info;
  EXPECT_EQ(*app.outer_size("widget"), (shell::PhysicalSize{340, 84}));

  // Frame included for a decorated window.
  show_and_wait("history");
  auto history = app.outer_size("history");
  ASSERT_TRUE(history);
  // The title bar must add to the height of 640, while side borders may have no width, so 680
  // itself is allowed.
  EXPECT_GT(history->height, 640u);
  EXPECT_GE(history->width, 680u);

  // A label without a window.
  EXPECT_FALSE(app.has_window("nope"));
  // All six requests are made while the list is built, before the first is checked. Each must come
  // back as an error that names the label.
  for (auto status : {app.show("nope"), app.hide("nope"), app.focus("nope"),
                      app.unminimize("nope"), app.set_position("nope", 1, 1), app.close("nope")}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "no window labelled `nope`");
  }
  EXPECT_FALSE(app.outer_size("nope"));
  EXPECT_FALSE(app.current_monitor("nope"));
}

TEST_F(ShellWindowsTest, RequestsFromOtherThreadsRunOnTheGuiThread) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  // The test's own thread is the GUI thread, so whatever it pumps runs there.
  EXPECT_TRUE(shell::on_gui_thread());
  std::atomic<bool> done{false};
  bool inline_on_gui = false;
  // Called on the GUI thread, the function runs before run_on_gui() returns: nothing is pumped
  // between here and the check.
  shell::run_on_gui([&] { inline_on_gui = shell::on_gui_thread(); });
  EXPECT_TRUE(inline_on_gui);
  std::optional<Result<shell::PhysicalSize>> from_worker;
  // Starts as the wrong answer, so the check below passes only if the worker has set it.
  bool worker_on_gui = true;
  std::thread worker([&] {
    worker_on_gui = shell::on_gui_thread();
    // The size is there when the call returns, so the worker waits for the GUI thread to do the
    // work.
    from_worker = harness->app().outer_size("widget");
    (void)harness->app().show("settings");
    done = true;
  });
  // Pumping has to come before join(): a joined GUI thread would wait for the worker while the
  // worker waits for it. The worker's results are read after the join.
  ASSERT_TRUE(harness->pump_until([&] { return done.load(); }, 10s));
  worker.join();
  EXPECT_FALSE(worker_on_gui);
  ASSERT_TRUE(from_worker && *from_worker);
  EXPECT_EQ(**from_worker, (shell::PhysicalSize{340, 84}));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(harness->gtk().gtk_window("settings"))));
}

TEST_F(ShellWindowsTest, ClickOnTheWidgetLeavesTheKeyboardFocusWhereItWas) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  auto text = TextWindow::start(harness->display(), root() / "text");
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(harness->app().set_position("widget", 900, 40));
  show_and_wait("widget");
  // Listening in the capture phase at the document counts the click even if a handler further in
  // stops it.
  ASSERT_TRUE(harness->eval("widget", R"(
    window.__clicks = 0;
    document.addEventListener('click', () => window.__clicks++, true);)"));
  // No window is named, so the keys go to whichever one has the focus.
  auto type = [&](const char* keys) {
    return run_on_display(harness->display(), std::string("xdotool type --delay 30 ") + keys);
  };
  // Shows that the text window had the focus before the click.
  type("ab");
  ASSERT_TRUE((*text)->wait_for_text("ab", 10s)) << (*text)->text();

  // The middle of the 340 by 84 window.
  ASSERT_TRUE(harness->click("widget", 170, 42));
  // This must hold first: a click that never arrived would leave the focus alone as well.
  ASSERT_TRUE(harness->wait_js("widget", "return window.__clicks;", "1"))
      << "the click did not reach the widget's page";
  const std::string active = run_on_display(harness->display(), "xprop -root _NET_ACTIVE_WINDOW");
  char widget_id[32];
  // Written as xprop prints window ids, in hexadecimal with 0x, so that the two can be compared as
  // text.
  std::snprintf(widget_id, sizeof widget_id, "0x%lx", harness->xid("widget"));
  EXPECT_FALSE(contains(active, widget_id)) << active;
  // The new letters follow the old ones in the same window, hence "abcd".
  type("cd");
  EXPECT_TRUE((*text)->wait_for_text("abcd", 10s)) << (*text)->text();
}

TEST_F(ShellWindowsTest, FocusRequestBringsAWindowForwardPastAFocusedOne) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  auto text = TextWindow::start(harness->display(), root() / "text");
  ASSERT_TRUE(text) << text.error();
  auto active = [&] {
    return run_on_display(harness->display(), "xprop -root _NET_ACTIVE_WINDOW");
  };
  char settings_id[32];
  std::snprintf(settings_id, sizeof settings_id, "0x%lx", harness->xid("settings"));
  // Settings must not be active yet, or the request below would prove nothing.
  ASSERT_FALSE(contains(active(), settings_id));
  // The user types into the other window after our last event: a request
  // stamped with an older time would be taken for focus stealing.
  run_on_display(harness->display(), "xdotool type --delay 20 hello");
  ASSERT_TRUE((*text)->wait_for_text("hello", 10s)) << (*text)->text();
  // As open_settings asks: show, unminimize, focus.
  auto& app = harness->app();
  ASSERT_TRUE(app.show("settings"));
  ASSERT_TRUE(app.unminimize("settings"));
  ASSERT_TRUE(app.focus("settings"));
  // First the window manager's view of the active window, then GTK's, which follows once the focus
  // event has been handled.
  EXPECT_TRUE(harness->pump_until([&] { return contains(active(), settings_id); }, 10s)) << active();
  EXPECT_TRUE(harness->pump_until(
      [&] { return gtk_window_is_active(harness->gtk().gtk_window("settings")); }, 10s));
}

TEST_F(ShellWindowsTest, DestroyingTheLastWindowEndsTheLoopWithZeroWhileTheRuntimeRuns) {
  Runtime runtime(2, 2);
  auto options = ShellHarness::real_options();
  options.runtime = &runtime;
  start(std::move(options));
  ASSERT_TRUE(harness->wait_all_loaded());
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  // Keeps one runtime thread busy until `release` is set, so the loop has to end while work is
  // still going on.
  boost::asio::post(runtime.executor(), [&] {
    running = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(harness->pump_until([&] { return running.load(); }, 5s));
  // Settings goes first, as its close button would; the loop goes on.
  ASSERT_TRUE(harness->app().close("settings"));
  EXPECT_FALSE(harness->app().has_window("settings"));
  // Two windows are left, so closing one must not end the loop.
  EXPECT_FALSE(harness->gtk().ended());
  // Shown again, it is built again; closed again, it is gone again.
  ASSERT_TRUE(harness->app().show("settings"));
  EXPECT_TRUE(harness->app().has_window("settings"));
  ASSERT_TRUE(harness->app().close("settings"));
  // Posted and not called, so that the last window goes while the loop below is running.
  shell::post_to_gui([&] {
    (void)harness->app().close("history");
    (void)harness->app().close("widget");
  });
  const int code = shell::run_event_loop(harness->app());
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(harness->gtk().ended());
  // Once the loop has ended nothing comes back.
  EXPECT_FALSE(harness->app().show("settings"));
  EXPECT_FALSE(harness->app().has_window("settings"));
  EXPECT_TRUE(running.load());
  // Has to come before shutdown(): the task spins until it sees this, and it uses variables of
  // this test.
  release = true;
  runtime.shutdown();
}

// The page processes of this test's web views.
std::vector<pid_t> page_processes() { return descendants_named(::getpid(), "WebKitWebProces"); }

TEST_F(ShellWindowsTest, AWindowClosedThroughTheWindowManagerIsBuiltAgainWhenShown) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  const std::vector<pid_t> processes = page_processes();
  // One process serves the pages of all three windows; the comparisons below rely on it.
  ASSERT_EQ(processes.size(), 1u);
  // Later rounds close a window that was itself built again, not the one from start-up.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    show_and_wait("history");
    const unsigned long before = harness->xid("history");
    // As the title bar's close button (or Alt+F4) asks it to go.
    ASSERT_TRUE(ask_to_close(harness->display(), before));
    // The request passes through the window manager, so the window is gone only some time after it
    // was asked.
    ASSERT_TRUE(harness->pump_until([&] { return !harness->app().has_window("history"); }, 10s));
    EXPECT_FALSE(harness->gtk().ended());

    ASSERT_TRUE(harness->app().show("history"));
    ASSERT_TRUE(harness->app().has_window("history"));
    // A new id shows that the window was built anew and not just hidden and shown.
    EXPECT_NE(harness->xid("history"), before);
    ASSERT_TRUE(harness->wait_loaded("history"));
    ASSERT_TRUE(harness->pump_until([&] { return mapped("history"); }, 10s));
    // Its page loaded afresh, in the same page process as the others.
    const auto title = harness->eval_json("history", "return document.title;");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Tellanvoss History");
    EXPECT_EQ(page_processes(), processes);
  }
  // Three rounds must not leave earlier history windows behind on the display.
  EXPECT_EQ(windows_titled(harness->display(), "Tellanvoss History").size(), 1u);

  // The settings page subscribes again, and events reach it.
  ASSERT_TRUE(harness->app().close("settings"));
  ASSERT_TRUE(harness->app().show("settings"));
  ASSERT_TRUE(harness->wait_loaded("settings"));
  // Exactly one: the closed page's subscription must be gone, not counted along with the new
  // page's.
  ASSERT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("settings", "tv-setup") == 1; }, 10s));
  ASSERT_TRUE(harness->eval("settings", R"(
    window.__setup = [];
    window.__TELLANVOSS__.invoke('shell:event|listen', {
      event: 'tv-setup', target: { kind: 'Any' },
      handler: window.__TELLANVOSS__.transformCallback((e) => window.__setup.push(e.payload)) });)"));
  // The script did not await its listen call, so the test waits for the count: the page's own
  // subscription and this one make 2.
  ASSERT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("settings", "tv-setup") == 2; }, 10s));
  harness->app().emit_all("tv-setup", {{"running", true}, {"step", "x"}, {"error", nullptr}});
  EXPECT_TRUE(harness->wait_js("settings", "return window.__setup.length;", "1"));
  EXPECT_EQ(page_processes(), processes);
}

// Counts the ends of a view's page process.
void count_end(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  ++*static_cast<int*>(data);
}

TEST_F(ShellWindowsTest, PagesWhoseProcessEndedLoadAgainAndShowWhatTheyShowed) {
  start();
  ASSERT_TRUE(harness->wait_all_loaded());
  show_and_wait("widget");
  ASSERT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("widget", "tv-state") == 1; }, 10s));
  auto& app = harness->app();
  const auto pill = [&](const std::string& expected) {
    return harness->wait_js("widget", "return document.getElementById('pill').className;",
                            json(expected).dump(), 15s);
  };
  app.emit_to("widget", "tv-state", {{"phase", "recording"}});
  ASSERT_TRUE(pill("pill recording"));
  // Counts every end so far, so each kill below waits for the next total: 1, 2, 3, 4.
  int ends = 0;
  g_signal_connect(harness->gtk().web_view("widget"), "web-process-terminated",
                   G_CALLBACK(count_end), &ends);

  // `end` is the total expected after this kill. The three pages share the one process, so each
  // kill takes all of them down.
  const auto kill_page_process = [&](int end) {
    const auto processes = page_processes();
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
    ASSERT_TRUE(harness->pump_until([&] { return ends == end; }, 10s));
  };

  // At once: the page loads again and shows the state it had, and it gets
  // the events after it.
  const auto first_end = std::chrono::steady_clock::now();
  kill_page_process(1);
  ASSERT_TRUE(pill("pill recording"));
  EXPECT_TRUE(
      harness->wait_js("widget", "return document.getElementById('clock') !== null;", "true"));
  app.emit_to("widget", "tv-state", {{"phase", "busy"}});
  EXPECT_TRUE(pill("pill busy"));
  // The hidden pages come back too, in one page process again.
  for (const char* label : {"settings", "history"}) EXPECT_TRUE(harness->wait_loaded(label));
  // One again, and not two: the lost page's subscription does not add to the new one's.
  EXPECT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("settings", "tv-setup") == 1; }, 10s));
  EXPECT_EQ(page_processes().size(), 1u);

  // An event sent while no page runs is what the new page shows.
  kill_page_process(2);
  app.emit_to("widget", "tv-state",
              {{"phase", "done"}, {"text", "while it was gone"}, {"delivered", "pasted"}});
  EXPECT_TRUE(pill("pill done"));
  // The label's text takes in the line below it, so the dictated text and the hint come out as one
  // string.
  EXPECT_TRUE(harness->wait_js("widget",
                               "return document.querySelector('#pill .label').textContent;",
                               "\"while it was gone pasted ✓ — ☰ for history\""));

  // A page that keeps losing its process loads again only so often.
  kill_page_process(3);
  EXPECT_TRUE(pill("pill done"));
  kill_page_process(4);
  // The fourth load waits until the first leaves the span.
  const auto due = harness->gtk().page_reload_due("widget");
  ASSERT_TRUE(due);
  // Three reloads went through at once, so the fourth is held until the first is a full span old.
  // That load came after `first_end`, which gives the earliest time.
  EXPECT_GE(*due, first_end + shell::GtkApp::kPageReloadSpan);
  // The first reload already lies in the past, so its span ends no later than one span from now.
  EXPECT_LE(*due, std::chrono::steady_clock::now() + shell::GtkApp::kPageReloadSpan);
  // Half a second with no new page shows that the reload really is held back.
  harness->pump_for(500ms);
  EXPECT_FALSE(harness->gtk().page_loaded("widget"));
  EXPECT_TRUE(page_processes().empty());
  // The handler holds a pointer to the local `ends`, so it must go before this function returns.
  g_signal_handlers_disconnect_by_data(harness->gtk().web_view("widget"), &ends);
}

}  // namespace
}  // namespace tv::test
