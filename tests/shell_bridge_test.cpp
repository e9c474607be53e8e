// The page bridge, the shell's own commands and events, through real
// WebKitGTK windows showing the real pages under Xvfb with openbox.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using shell::App;
using shell::CommandCall;

// Gives each test one running shell with the pages "widget", "settings" and "history", and a way
// to call commands from inside them. Nothing runs until start() is called, so a test can first
// declare the variables its handler captures.
class ShellBridgeTest : public IsolatedTest {
 protected:
  // Starts the real configuration with `commands` as the program's handler
  // and waits for all three pages.
  void start(shell::CommandHandler commands = nullptr) {
    // A null handler is enough for tests that only use the shell's own commands and events.
    auto options = ShellHarness::real_options();
    options.commands = std::move(commands);
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    // The harness is stored before the wait because the wait runs on it. Pages may already call
    // the handler while they load, so a handler has to cope with commands the test did not send.
    harness = std::move(*h);
    auto loaded = harness->wait_all_loaded();
    ASSERT_TRUE(loaded) << loaded.error();
  }

  // invoke(cmd, args) in a page; {ok, value} or {ok: false, error, type}.
  json invoke(std::string_view label, const std::string& cmd, const std::string& args_js) {
    // The command name is quoted as a JSON string, while args_js is pasted in as source, so a test
    // can pass any JavaScript expression, even one that builds a cyclic object. Reporting typeof
    // err lets tests tell a text from an Error object.
    auto r = harness->eval_json(label, R"(
      try {
        const value = await window.__TELLANVOSS__.invoke()" + json(cmd).dump() + ", " + args_js + R"();
        return { ok: true, value };
      } catch (err) {
        return { ok: false, error: err, type: typeof err };
      })");
    // A rejected command is caught in the script and comes back as a value, so an error here means
    // that the evaluation itself failed. The null json returned then makes the caller's comparison
    // fail as well.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }

  std::unique_ptr<ShellHarness> harness;
};

TEST_F(ShellBridgeTest, ResultKeepsKeyOrderAndArgsArrive) {
  json seen;
  std::string window;
  start([&](App&, CommandCall& call) {
    // Returning false says that the handler does not know the command, and the shell then rejects
    // the call itself; returning true means that the handler took charge of the reply.
    if (call.name != "echo") return false;
    seen = call.args;
    window = call.window;
    // ordered_json keeps the order of insertion, where plain json would sort the keys and put
    // "alpha" before "zeta". The text value holds characters that are easily damaged on the way
    // into a script: a closing tag, quotes and U+2028.
    ordered_json result;
    result["zeta"] = 1;
    result["alpha"] = ordered_json::array({"x", nullptr, true});
    result["mid"] = {{"b", 2}, {"a", 1}};
    result["text"] = "</script> \"quoted\" \u2028 ünï";
    call.reply.resolve(result);
    return true;
  });
  auto text = harness->eval("settings", R"(
    const v = await window.__TELLANVOSS__.invoke('echo', { id: '42', paste: true, n: 7 });
    return JSON.stringify(v);)");
  ASSERT_TRUE(text) << text.error();
  // Both sides are JSON strings that contain JSON text, so this compares characters and a changed
  // key order would fail. Comparing parsed objects would not notice it.
  EXPECT_EQ(*parse_json_strict(*text),
            json("{\"zeta\":1,\"alpha\":[\"x\",null,true],\"mid\":{\"b\":2,\"a\":1},"
                 "\"text\":\"</script> \\\"quoted\\\" \u2028 ünï\"}"));
  // The id must arrive as the text "42" and n as a number: argument types are carried over
  // unchanged.
  EXPECT_EQ(seen, (json{{"id", "42"}, {"paste", true}, {"n", 7}}));
  EXPECT_EQ(window, "settings");
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// Subscribes in the page through the bridge, as the event module does, and
// records every event in window.__seen.
constexpr const char* kRecord = R"(
  window.__seen = window.__seen || [];
  const id = window.__TELLANVOSS__.transformCallback((e) => window.__seen.push(e));
  return await window.__TELLANVOSS__.invoke('shell:event|listen',
      { event: 'tv-test', target: { kind: 'Any' }, handler: id });)";

// Adds listeners that collect events in the page itself. The record lives in the page's window
// object, so it is lost when the page loads a new document.
class ShellEventTest : public ShellBridgeTest {
 protected:
  void subscribe_all() {
    for (const char* label : {"widget", "settings", "history"}) {
      // The script returns only after the listen call has been answered, so events sent after this
      // loop find the subscriptions in place.
      auto r = harness->eval(label, kRecord);
      ASSERT_TRUE(r) << label << ": " << r.error();
    }
  }
  // The payloads recorded in the page (each event's name checked).
  json seen(std::string_view label) {
    // An event with an unexpected name is returned whole instead of as its payload, which makes
    // the caller's comparison fail. A page that never subscribed yields an empty list.
    auto r = harness->eval_json(label, R"(
      return (window.__seen || []).map((e) => e.event === 'tv-test' ? e.payload : e);)");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(ShellEventTest, EmitToReachesOnlyItsWindowAndEmitAllReachesEvery) {
  start();
  subscribe_all();
  harness->app().emit_to("widget", "tv-test", json{{"to", "widget"}});
  harness->app().emit_all("tv-test", json{{"to", "all"}});
  // Waits for the event sent last, then pumps a little longer so that one delivered to the wrong
  // window would have time to show up.
  ASSERT_TRUE(harness->pump_until([&] { return seen("history").size() == 1; }, 10s));
  harness->pump_for(200ms);
  // The widget gets both events, and in the order in which they were sent.
  EXPECT_EQ(seen("widget"), json::parse(R"([{"to":"widget"},{"to":"all"}])"));
  EXPECT_EQ(seen("settings"), json::parse(R"([{"to":"all"}])"));
  EXPECT_EQ(seen("history"), json::parse(R"([{"to":"all"}])"));
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

TEST_F(ShellBridgeTest, EveryCallIsAnsweredOnceAndARejectionIsAString) {
  start([&](App& app, CommandCall& call) {
    if (call.name == "task-throws") {
      // The lambda captures nothing and takes the reply as a parameter, because a coroutine keeps
      // its parameters but not the closure, which is gone once this block ends. The post makes it
      // suspend, so the exception comes on the executor and not inside the handler.
      auto task = [](shell::Reply reply) -> Task<void> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        throw std::runtime_error("lost");
        reply.resolve(json("never"));
      };
      // The exception destroys the coroutine's copy of the reply unanswered, so the page gets the
      // "ended without an answer" text, without the word "lost".
      spawn_detached(app.runtime(), task(call.reply));
      return true;
    }
    if (call.name == "fails") {
      call.reply.reject("write history: No space left on device (os error 28)");
      call.reply.resolve(json("ignored: the first answer counts"));
      return true;
    }
    // Thrown inside the handler itself, so the shell can still put the exception's message into
    // the rejection, unlike in the task above.
    if (call.name == "throws") throw std::runtime_error("bad state");
    if (call.name == "dropped") return true;  // the reply goes away unanswered
    if (call.name == "later") {
      // The thread owns a copy of the reply, which keeps it unanswered but alive after the handler
      // has returned; the answer then comes from a thread other than the handler's.
      std::thread([reply = call.reply]() mutable {
        std::this_thread::sleep_for(50ms);
        reply.resolve(json{{"ok", true}});
      }).detach();
      return true;
    }
    if (call.name == "null") {
      call.reply.resolve(json(nullptr));
      return true;
    }
    return false;
  });
  struct Case {
    const char* cmd;
    json expected;
  };
  // A null result still has to arrive as a success with a value, distinct from a reply that was
  // dropped.
  const Case cases[] = {
      {"fails", {{"ok", false}, {"error", "write history: No space left on device (os error 28)"},
                 {"type", "string"}}},
      {"throws", {{"ok", false}, {"error", "command `throws` failed: bad state"}, {"type", "string"}}},
      {"dropped", {{"ok", false}, {"error", "command `dropped` ended without an answer"},
                   {"type", "string"}}},
      {"nope", {{"ok", false}, {"error", "unknown command `nope`"}, {"type", "string"}}},
      {"task-throws", {{"ok", false}, {"error", "command `task-throws` ended without an answer"},
                       {"type", "string"}}},
      {"later", {{"ok", true}, {"value", {{"ok", true}}}}},
      {"null", {{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("history", c.cmd, "{}"), c.expected) << c.cmd;
  // Arguments that JSON cannot carry are refused in the page.
  auto cyclic = invoke("history", "null", "(() => { const a = {}; a.self = a; return a; })()");
  // The command `null` would have succeeded with plain arguments, so the failure comes from the
  // cycle. Even this error, raised in the page, reaches the caller as text.
  EXPECT_EQ(cyclic["ok"], false);
  EXPECT_EQ(cyclic["type"], "string");
}

TEST_F(ShellBridgeTest, AnAnswerAfterItsWindowIsGoneDoesNoHarm) {
  // Keeps the replies open after the handler returns, and so past the life of the window that
  // asked.
  std::vector<shell::Reply> held;
  start([&](App&, CommandCall& call) {
    if (call.name == "hold") {
      held.push_back(call.reply);
      return true;
    }
    if (call.name == "ping") {
      call.reply.resolve(json("pong"));
      return true;
    }
    return false;
  });
  // The calls are not awaited, since they get no answer while the window is open and the
  // evaluation would not finish. Both outcomes have an empty callback, so no unhandled rejection
  // can arise.
  ASSERT_TRUE(harness->eval("settings", R"(
    window.__TELLANVOSS__.invoke('hold', {}).then(() => {}, () => {});
    window.__TELLANVOSS__.invoke('hold', {}).then(() => {}, () => {});)"));
  ASSERT_TRUE(harness->pump_until([&] { return held.size() == 2; }, 10s));
  ASSERT_TRUE(harness->app().close("settings"));
  // Gives the main loop time to finish closing the window before the replies are used.
  harness->pump_for(300ms);
  // One answered from another thread, one dropped unanswered.
  std::thread([reply = held[0]]() mutable { reply.resolve(json("late")); }).join();
  // Drops the second reply unanswered, a path that also tries to reject a call whose page no
  // longer exists. The pump afterwards lets both late answers be processed.
  held.clear();
  harness->pump_for(300ms);
  // An answered call from another window shows that the shell is still running.
  EXPECT_EQ(invoke("widget", "ping", "{}"), (json{{"ok", true}, {"value", "pong"}}));
}

TEST_F(ShellBridgeTest, ShellCommandsOtherThanListenAndUnlistenAreRefused) {
  std::vector<std::string> reached;
  // Records every name and handles none, so a shell command that slipped through to the program
  // would be visible in the list.
  start([&](App&, CommandCall& call) {
    reached.push_back(call.name);
    return false;
  });
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // The rows cover four refusals: commands denied to this window, commands that pages do not get
  // at all, unknown names, and listen or unlisten with bad arguments. `shell:nope|listen` shows
  // that a known word after the bar is not enough, and an event name with a space is rejected
  // although it is a string.
  const Case cases[] = {
      {"shell:global-shortcut|register", "{ shortcut: 'Control+Space' }",
       "shell command `shell:global-shortcut|register` is not allowed in window `widget`"},
      {"shell:global-shortcut|unregister_all", "{}",
       "shell command `shell:global-shortcut|unregister_all` is not allowed in window `widget`"},
      {"shell:window|set_title", "{ value: 'x' }",
       "shell command `shell:window|set_title` is not allowed in window `widget`"},
      {"shell:event|emit", "{ event: 'tv-state', payload: { phase: 'idle' } }",
       "shell command `shell:event|emit` is not available to pages"},
      {"shell:event|emit_to", "{ target: 'widget', event: 'tv-state', payload: {} }",
       "shell command `shell:event|emit_to` is not available to pages"},
      {"shell:window|title", "{}", "shell command `shell:window|title` is not available to pages"},
      {"shell:nope|listen", "{}", "unknown shell command `shell:nope|listen`"},
      {"shell:event", "{}", "unknown shell command `shell:event`"},
      {"shell:", "{}", "unknown shell command `shell:`"},
      {"shell:event|listen", "{ event: 5, handler: 1 }",
       "invalid args `event` for command `shell:event|listen`: invalid type: integer `5`, "
       "expected a string"},
      {"shell:event|listen", "{ event: 'tv-state' }",
       "invalid args `handler` for command `shell:event|listen`: command shell:event|listen "
       "missing required key handler"},
      {"shell:event|listen", "{ event: 'tv state', handler: 1 }",
       "invalid args `event` for command `shell:event|listen`: event names hold only letters, "
       "digits, '-', '/', ':' and '_'"},
      {"shell:event|listen", "{ event: 'tv-state', handler: 1, target: { kind: 'Window', label: 'x' } }",
       "invalid args `target` for command `shell:event|listen`: unsupported target map, "
       "expected {\"kind\":\"Any\"}"},
      {"shell:event|unlisten", "{ event: 'tv-state' }",
       "invalid args `eventId` for command `shell:event|unlisten`: command shell:event|unlisten "
       "missing required key eventId"},
  };
  // Lets the pages finish subscribing on their own before the count is taken, since a late
  // subscription would change it and look like a refused listen that took effect.
  harness->pump_for(200ms);
  const size_t before = harness->gtk().subscriptions("widget", "tv-state");
  for (const auto& c : cases) {
    auto r = invoke("widget", c.cmd, c.args);
    EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}, {"type", "string"}})) << c.cmd;
  }
  // The pages' own calls (get_history at load, say) reach the handler; no
  // shell command does.
  for (const auto& name : reached) EXPECT_FALSE(name.starts_with("shell")) << name;
  // A listen refused for its arguments must not leave a subscription behind.
  EXPECT_EQ(harness->gtk().subscriptions("widget", "tv-state"), before);
}

TEST_F(ShellEventTest, UnlistenAndANewDocumentEndSubscriptions) {
  start();
  ASSERT_TRUE(harness->eval("history", kRecord));
  ASSERT_EQ(harness->gtk().subscriptions("history", "tv-test"), 1u);
  // The id the page got back from listen is the one unlisten takes.
  auto ids = harness->eval_json("history", R"(
    const id = window.__TELLANVOSS__.transformCallback((e) => window.__seen.push(e));
    const got = await window.__TELLANVOSS__.invoke('shell:event|listen',
        { event: 'tv-test', target: { kind: 'Any' }, handler: id });
    await window.__TELLANVOSS__.invoke('shell:event|unlisten', { event: 'tv-test', eventId: got });
    return [id, got];)");
  ASSERT_TRUE(ids) << ids.error();
  // The id that listen answers with is the callback id the page passed in as handler.
  EXPECT_EQ((*ids)[0], (*ids)[1]);
  // The second subscription is gone and the first is untouched: the count went from 1 to 2 and
  // back to 1.
  EXPECT_EQ(harness->gtk().subscriptions("history", "tv-test"), 1u);

  harness->app().emit_to("history", "tv-test", json{{"n", 1}});
  // One entry is right because only the first callback is still subscribed; had the second
  // survived, the event would be recorded twice.
  ASSERT_TRUE(harness->wait_js("history", "return window.__seen.length;", "1"));
  ASSERT_TRUE(harness->eval("widget", kRecord));
  // A reload ends the history page's subscriptions (its own included).
  ASSERT_TRUE(harness->eval("history", "location.reload();"));
  // The count falling to 0 shows that the old document's subscriptions have ended; only then is
  // the new document waited for.
  ASSERT_TRUE(harness->pump_until(
      [&] { return harness->gtk().subscriptions("history", "tv-test") == 0; }, 10s));
  ASSERT_TRUE(harness->wait_loaded("history"));
  harness->app().emit_all("tv-test", json{{"n", 2}});
  // The widget holds one entry because the first event was sent to the history page alone.
  ASSERT_TRUE(harness->wait_js("widget", "return window.__seen.length;", "1"));
  harness->pump_for(200ms);
  // The new document has never run the recording script, so an existing list would mean that the
  // old page or its callbacks were still there.
  EXPECT_EQ(harness->eval("history", "return window.__seen === undefined;").value(), "true");
}

TEST_F(ShellEventTest, ThousandEventsFromFourThreadsArriveInOrder) {
  start();
  ASSERT_TRUE(harness->eval("widget", kRecord));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures t by value, since the loop variable changes while the threads run. The numbering
    // starts at 0 in each thread, and 4 times 250 gives the 1000 events awaited below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        harness->app().emit_to("widget", "tv-test", json{{"thread", t}, {"seq", i}});
      }
    });
  }
  // The main loop is not pumped during the joins, so emit_to has to return without waiting for
  // delivery.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(harness->wait_js("widget", "return window.__seen.length;", "1000", 30s));
  // Only the order within each thread is fixed; the threads may interleave freely. For example, if
  // thread 2 has delivered 0 and 1, its next event must carry 2; a lost, repeated or swapped event
  // returns an object naming the thread instead of the counters.
  auto order = harness->eval_json("widget", R"(
    const next = [0, 0, 0, 0];
    for (const e of window.__seen) {
      if (e.payload.seq !== next[e.payload.thread]) return { thread: e.payload.thread, got: e.payload.seq };
      next[e.payload.thread]++;
    }
    return next;)");
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(*order, json::parse("[250,250,250,250]"));
}

TEST_F(ShellBridgeTest, PagesCannotLeaveTheAppOriginNorSmuggleMessagesIn) {
  std::vector<std::string> reached;
  // Answers every command, so a call from a frame would be recorded and succeed instead of being
  // turned away as unknown. The window's name is kept to tell callers apart.
  start([&](App&, CommandCall& call) {
    reached.push_back(call.name + " from " + call.window);
    call.reply.resolve(json(nullptr));
    return true;
  });
  // A local server that must never be asked for anything.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The socket is non-blocking so that the accept at the end returns at once when no connection is
  // waiting.
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one; getsockname then reads it back for the
  // URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes and queues connections without an accept, so an attempt made at any time
  // during the test is still found at the end.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // Posts straight to the native message handler, because a frame does not need the page's bridge
  // object to try this.
  const std::string leak =
      "window.webkit.messageHandlers.tellanvoss.postMessage("
      "JSON.stringify({cmd: \"leak\", args: {}}))";
  // Tries a data: frame, which has an origin of its own, and a srcdoc frame, which inherits the
  // page's. The three window.open calls cover a foreign address, one of the app's own pages and a
  // blank page; each must give null.
  auto r = harness->eval_json("widget", R"(
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,<script>)" + leak + R"(</script>';
    document.body.appendChild(frame);
    const doc = document.createElement('iframe');
    doc.srcdoc = '<script>)" + leak + R"(</script>';
    document.body.appendChild(doc);
    const opened = [window.open(')" + url + R"('), window.open('tellanvoss://localhost/widget.html'),
                    window.open('about:blank')];
    return opened.map((w) => w === null);)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse("[true,true,true]"));
  // The other two windows try to navigate themselves, one to the local server and one to a data:
  // page.
  ASSERT_TRUE(harness->eval("settings", "location.href = '" + url + "';"));
  ASSERT_TRUE(harness->eval("history", "location.href = 'data:text/html,<p>x</p>';"));
  // A refused navigation sends no signal to wait for, so a fixed time is allowed for anything that
  // might still happen.
  harness->pump_for(1500ms);
  for (const char* label : {"widget", "settings", "history"}) {
    EXPECT_EQ(std::string(webkit_web_view_get_uri(harness->gtk().web_view(label))),
              std::string("tellanvoss://localhost/") + label + ".html");
  }
  // A negative result means that the queue is empty: neither the popup nor the navigation made a
  // connection.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the page reached " << url;
  ::close(listener);
  // The pages still work, and nothing from the frames arrived.
  EXPECT_EQ(invoke("settings", "ping", "{}"), (json{{"ok", true}, {"value", nullptr}}));
  for (const auto& call : reached) EXPECT_FALSE(call.starts_with("leak")) << call;
  // Pages also send commands of their own while loading, so only this call is counted.
  EXPECT_EQ(std::count(reached.begin(), reached.end(), "ping from settings"), 1);
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// Messages a script of the page can post past the bridge's own invoke: each
// is refused with one error, the program lives on, and the next call is
// answered.
TEST_F(ShellBridgeTest, HostileMessagesAreRefusedAndTheNextCallIsAnswered) {
  std::vector<std::string> reached;
  start([&](App&, CommandCall& call) {
    if (call.name != "ping") return false;
    // The arguments copied and written out whole, as commands do.
    const json copy = call.args;
    // Keeps the first 40 bytes, enough to recognise the {"n":1} of the follow-up call.
    reached.push_back(dump_json(copy).substr(0, 40));
    call.reply.resolve(json("pong"));
    return true;
  });
  // Both helpers produce JavaScript source, and the page builds the long text itself with repeat.
  // For example, two levels of "[" and "]" become the message {"cmd":"ping","args":[[]]}.
  const std::string wrap_start = R"('{"cmd":"ping","args":' + )";
  const auto nested = [&](const char* open, const char* close, int levels) {
    const std::string n = std::to_string(levels);
    return wrap_start + "'" + open + "'.repeat(" + n + ") + '" + close + "'.repeat(" + n +
           ") + '}'";
  };
  // The deep messages stay below the size limit, so it is the depth that is reported: 100,000
  // levels of {"a": and } take about 600,000 bytes, under the 1,048,576 allowed.
  const std::string too_deep = "malformed bridge message: nested deeper than 256 levels";
  struct Case {
    std::string what;
    std::string message;  // the posted value, as a JavaScript expression
    json expected;        // the page's result: the answer, or the rejection's text
  };
  // In the two escape cases, a scanner that misjudged where the string ends would take the
  // brackets for text and miss the depth. Offsets count bytes from 0: {"cmd":"ping","args":{}} is
  // 24 bytes long, so a NUL right after it is at 24. The size limit counts bytes as well: 600,000
  // characters of two bytes each make 1,200,000.
  const std::vector<Case> cases = {
      {"objects 100,000 deep", nested("{\"a\":", "}", 100000), too_deep},
      {"arrays 300,000 deep", nested("[", "]", 300000), too_deep},
      {"arrays 300,000 deep, never closed", wrap_start + "'['.repeat(300000)", too_deep},
      // The outer object is level 1: args may nest 255 levels.
      {"arrays at the bound", nested("[", "]", 255), {{"ok", "pong"}}},
      {"arrays one past the bound", nested("[", "]", 256), too_deep},
      {"an escaped quote does not end a text",
       wrap_start + R"('{"s":"\\"","t":' + '['.repeat(300000) + ']'.repeat(300000) + '}}')",
       too_deep},
      {"an escaped backslash does not hide the quote after it",
       wrap_start + R"('{"s":"\\\\","t":' + '['.repeat(300000) + ']'.repeat(300000) + '}}')",
       too_deep},
      {"brackets inside a string do not count",
       wrap_start + R"('{"s":"' + '['.repeat(100000) + '"}}')", {{"ok", "pong"}}},
      {"a string of 8 MiB", wrap_start + R"('{"s":"' + 'x'.repeat(8 << 20) + '"}}')",
       "malformed bridge message: larger than 1048576 bytes"},
      {"600,000 characters in 1.2 MB", wrap_start + R"('{"s":"' + '\u00e9'.repeat(600000) + '"}}')",
       "malformed bridge message: larger than 1048576 bytes"},
      {"a NUL after the message", R"('{"cmd":"ping","args":{}}\u0000{"x":1}')",
       "malformed bridge message: NUL byte at offset 24"},
      {"a NUL inside a text", R"('{"cmd":"ping","args":{"s":"a\u0000b"}}')",
       "malformed bridge message: NUL byte at offset 28"},
      {"not JSON", R"('{"cmd":"ping","args":')",
       "malformed bridge message: [json.exception.parse_error.101] parse error at line 1, "
       "column 22: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"no command name", R"('{"args":{}}')",
       "malformed bridge message: expected an object with the command name as the text `cmd`"},
      {"an object, not text", "({ cmd: 'ping', args: {} })",
       "malformed bridge message: expected the call as JSON text"},
      {"an object 1,000 deep, not text",
       "(() => { let v = 1; for (let i = 0; i < 1000; ++i) v = { a: v }; "
       "return { cmd: 'ping', args: v }; })()",
       "malformed bridge message: expected the call as JSON text"},
      // The engine's conversion to UTF-8 would stop at a lone surrogate and
      // leave a call that reads well.
      {"a lone surrogate after the message", R"('{"cmd":"ping","args":{}}\uD800')",
       "malformed bridge message: its text is not well-formed Unicode (a lone surrogate)"},
      {"a lone surrogate inside a text", R"('{"cmd":"ping","args":{"s":"\uDC00"}}')",
       "malformed bridge message: its text is not well-formed Unicode (a lone surrogate)"},
      {"a pair of surrogates is one character",
       R"('{"cmd":"ping","args":{"s":"\uD83D\uDE00"}}')", {{"ok", "pong"}}},
  };
  for (const auto& c : cases) {
    // Names the case in every failure message below, as the assertions themselves do not.
    SCOPED_TRACE(c.what);
    const size_t before = reached.size();
    // Bypasses invoke and talks to the native channel, where an answer arrives as JSON text and a
    // refusal as an Error. A rejection of another kind gets a prefix that matches no expected
    // text.
    auto r = harness->eval_json("widget", R"(
      const channel = window.webkit.messageHandlers.tellanvoss;
      try {
        return { ok: JSON.parse(await channel.postMessage()" + c.message + R"()) };
      } catch (err) {
        return err instanceof Error ? err.message : `not an Error: ${err}`;
      })",
                                30s);
    // Stops at the first evaluation that fails, because the later cases need a page that still
    // responds.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
    // An expected object stands for an answer, so the handler must have run once; an expected text
    // stands for a refusal, and the handler must not have run at all.
    EXPECT_EQ(reached.size(), before + (c.expected.is_object() ? 1 : 0));
    // An ordinary call follows each case, and the check after it shows that the latest arguments
    // recorded belong to this call.
    EXPECT_EQ(invoke("widget", "ping", "{ n: 1 }"), (json{{"ok", true}, {"value", "pong"}}));
    EXPECT_EQ(reached.back(), R"({"n":1})");
  }
  // Through the page's own bridge, arguments too deep for JSON text are
  // refused in the page and never posted.
  const size_t before = reached.size();
  // Wraps the number in 300,000 arrays. The wording of the refusal is left open; what counts is
  // that it is a text and that the handler's record does not grow.
  auto deep = invoke("widget", "ping",
                     "(() => { let v = 1; for (let i = 0; i < 3e5; ++i) v = [v]; return v; })()");
  EXPECT_EQ(deep["ok"], false);
  EXPECT_EQ(deep["type"], "string");
  EXPECT_EQ(reached.size(), before);
}

}  // namespace
}  // namespace tv::test
