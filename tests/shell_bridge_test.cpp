// The page bridge, the shell's own commands and events, through real
// WebKitGTK windows showing the real pages under Xvfb with openbox.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using shell::App;
using shell::CommandCall;

class ShellBridgeTest : public IsolatedTest {
 protected:
  // Starts the real configuration with `commands` as the program's handler
  // and waits for all three pages.
  void start(shell::CommandHandler commands = nullptr) {
    auto options = ShellHarness::real_options();
    options.commands = std::move(commands);
    auto h = ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error();
    harness = std::move(*h);
    auto loaded = harness->wait_all_loaded();
    ASSERT_TRUE(loaded) << loaded.error();
  }

  // invoke(cmd, args) in a page; {ok, value} or {ok: false, error, type}.
  json invoke(std::string_view label, const std::string& cmd, const std::string& args_js) {
    auto r = harness->eval_json(label, R"(
      try {
        const value = await window.__TELLANVOSS__.invoke()" + json(cmd).dump() + ", " + args_js + R"();
        return { ok: true, value };
      } catch (err) {
        return { ok: false, error: err, type: typeof err };
      })");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }

  std::unique_ptr<ShellHarness> harness;
};

TEST_F(ShellBridgeTest, ResultKeepsKeyOrderAndArgsArrive) {
  json seen;
  std::string window;
  start([&](App&, CommandCall& call) {
    if (call.name != "echo") return false;
    seen = call.args;
    window = call.window;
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
  EXPECT_EQ(*parse_json_strict(*text),
            json("{\"zeta\":1,\"alpha\":[\"x\",null,true],\"mid\":{\"b\":2,\"a\":1},"
                 "\"text\":\"</script> \\\"quoted\\\" \u2028 ünï\"}"));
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

class ShellEventTest : public ShellBridgeTest {
 protected:
  void subscribe_all() {
    for (const char* label : {"widget", "settings", "history"}) {
      auto r = harness->eval(label, kRecord);
      ASSERT_TRUE(r) << label << ": " << r.error();
    }
  }
  // The payloads recorded in the page (each event's name checked).
  json seen(std::string_view label) {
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
  ASSERT_TRUE(harness->pump_until([&] { return seen("history").size() == 1; }, 10s));
  harness->pump_for(200ms);
  EXPECT_EQ(seen("widget"), json::parse(R"([{"to":"widget"},{"to":"all"}])"));
  EXPECT_EQ(seen("settings"), json::parse(R"([{"to":"all"}])"));
  EXPECT_EQ(seen("history"), json::parse(R"([{"to":"all"}])"));
}

}  // namespace
}  // namespace tv::test
