// Desktop-portal key injection against a real private session bus and a
// stand-in RemoteDesktop portal.
#include "paste/portal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "common/async_wait.h"
#include "common/runtime.h"
#include "support/services.h"
#include "support/test_env.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Keys = std::vector<std::pair<int, unsigned>>;

// Pairs of keycode and state, 1 for press and 0 for release, in the order sent. Releases mirror
// the presses, so the key pressed first is held around the others.
const Keys kPlainKeys{{29, 1}, {47, 1}, {47, 0}, {29, 0}};
const Keys kShiftKeys{{29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}};

class PortalTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    auto bus = test::PrivateBus::start(root());
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    test::set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  void TearDown() override {
    portal_.reset();
    bus_.reset();
    IsolatedTest::TearDown();
  }

  void start_portal(const json& knobs) {
    portal_.reset();
    auto p = test::PortalStandin::start(bus_->address(), root() / "portal", knobs);
    ASSERT_TRUE(p) << p.error();
    portal_ = std::move(*p);
  }

  // Blocks the test thread until the coroutine has finished on the runtime.
  Status paste(PortalInjector& injector, bool with_shift) {
    return run_to_completion(rt_, injector.paste_via_portal(with_shift));
  }

  std::vector<json> calls_named(const std::string& method) const {
    std::vector<json> out;
    for (auto& c : portal_->calls()) {
      if (c["method"] == method) out.push_back(c);
    }
    return out;
  }

  // As a fixture member it outlives the injectors, which are locals of the test bodies.
  Runtime rt_{2};
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::PortalStandin> portal_;
};

TEST_F(PortalTest, OpensOnceThenReusesTheSessionWithTheExactKeyOrder) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"Start", {{"restore_token", "tok-1"}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  auto first = paste(injector, false);
  const std::string first_err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first_err,
            "[tellanvoss] opening portal session\u2026\n[tellanvoss] portal session ready\n");
  EXPECT_EQ(portal_->keys(), kPlainKeys);

  testing::internal::CaptureStderr();
  auto second = paste(injector, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(second.ok()) << second.error();
  Keys all = kPlainKeys;
  all.insert(all.end(), kShiftKeys.begin(), kShiftKeys.end());
  EXPECT_EQ(portal_->keys(), all);

  // One session for both pastes, asked for keyboard only, kept until revoked.
  ASSERT_EQ(calls_named("CreateSession").size(), 1u);
  const auto select = calls_named("SelectDevices");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0]["options"]["types"], 1);
  EXPECT_EQ(select[0]["options"]["persist_mode"], 2);
  // Nothing was stored before this first run, so there was no token to offer.
  EXPECT_FALSE(select[0]["options"].contains("restore_token"));
  const auto start = calls_named("Start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["parent_window"], "");
  const std::string session = select[0]["session"];
  EXPECT_EQ(start[0]["session"], session);
  for (const auto& key : calls_named("NotifyKeyboardKeycode")) {
    EXPECT_EQ(key["session"], session);
    EXPECT_TRUE(key["options"].empty());
  }
  // Every request used a fresh token.
  std::set<std::string> tokens;
  for (const auto& c : portal_->calls()) {
    if (c.contains("options") && c["options"].contains("handle_token")) {
      tokens.insert(c["options"]["handle_token"].get<std::string>());
    }
  }
  // CreateSession, SelectDevices and Start carry one each. The set merges duplicates, so a reused
  // token would leave fewer than three.
  EXPECT_EQ(tokens.size(), 3u);

  // The token is stored exactly, owner-only, and never shown.
  EXPECT_EQ(test::slurp(portal_token_path()), "tok-1");
  struct stat st {};
  ASSERT_EQ(::stat(portal_token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first_err.find("tok-1"), std::string::npos);
}

TEST_F(PortalTest, StoredTokenIsSentTrimmedAndBlankMeansNone) {
  struct Case {
    std::optional<std::string> file;
    // What SelectDevices must carry; nullopt means the option is left out altogether, not sent
    // blank.
    std::optional<std::string> sent;
  } cases[] = {
      {"  tok-old \n", "tok-old"},
      {"tok-exact", "tok-exact"},
      {" \n\t", std::nullopt},
      {"\n", std::nullopt},
      {std::string("\xFF\xFE"), std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start_portal({{"Start", {{"restore_token", "tok-new"}}}}));
    // Empties the call log, so the count of one SelectDevices below covers this case alone.
    test::spit(root() / "portal" / "calls.jsonl", "");
    // In the first case no token has been written yet, so the directory may not exist.
    std::filesystem::create_directories(portal_token_path().parent_path());
    test::spit(portal_token_path(), *c.file);
    PortalInjector injector;  // as a new run of the program
    testing::internal::CaptureStderr();
    auto pasted = paste(injector, false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    const auto select = calls_named("SelectDevices");
    ASSERT_EQ(select.size(), 1u);
    if (c.sent) {
      EXPECT_EQ(select[0]["options"]["restore_token"], *c.sent) << *c.file;
      EXPECT_EQ(err.find(*c.sent), std::string::npos);
    } else {
      EXPECT_FALSE(select[0]["options"].contains("restore_token")) << *c.file;
    }
    // The token returned by Start replaces whatever the file held, including content that could
    // not be used.
    EXPECT_EQ(test::slurp(portal_token_path()), "tok-new");
  }
}

TEST_F(PortalTest, SessionHandleMayComeAsAString) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"CreateSession", {{"handle_type", "s"}}}}));
  PortalInjector injector;
  auto pasted = paste(injector, false);
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(portal_->keys(), kPlainKeys);
  // No token returned: none written.
  EXPECT_FALSE(std::filesystem::exists(portal_token_path()));
}

// A step can fail in two ways: the call itself is refused with a D-Bus error, or it is accepted
// and its response carries a non-zero code. The prefix of the message tells which step failed, and
// a cancelled Start is reported as denied permission.
TEST_F(PortalTest, FailuresOfEachStepAndNoKeysSent) {
  struct Case {
    json knobs;
    std::string error;
  } cases[] = {
      {{{"CreateSession", {{"code", 2}}}}, "portal session: the request failed (response code 2)"},
      {{{"CreateSession", {{"error", "org.freedesktop.DBus.Error.AccessDenied"}}}},
       "portal session: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: CreateSession "
       "refused by the stand-in"},
      {{{"SelectDevices", {{"code", 2}}}}, "portal select: the request failed (response code 2)"},
      {{{"Start", {{"code", 1}}}},
       "portal permission denied: the request was cancelled (response code 1)"},
      {{{"Start", {{"error", "org.freedesktop.DBus.Error.Failed"}}}},
       "portal start: GDBus.Error:org.freedesktop.DBus.Error.Failed: Start refused by the "
       "stand-in"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start_portal(c.knobs));
    test::spit(root() / "portal" / "calls.jsonl", "");
    PortalInjector injector;
    testing::internal::CaptureStderr();
    auto pasted = paste(injector, false);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pasted.ok()) << c.knobs.dump();
    EXPECT_EQ(pasted.error(), c.error);
    EXPECT_TRUE(portal_->keys().empty());
  }
}

TEST_F(PortalTest, NoPortalOrNoBusIsAPortalError) {
  // No portal on the bus, and none it could start: the session cannot be
  // created.
  PortalInjector injector;
  testing::internal::CaptureStderr();
  auto no_portal = paste(injector, false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_portal.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is the bus daemon's own
  // wording.
  EXPECT_EQ(no_portal.error().rfind(
                "portal session: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ", 0),
            0u)
      << no_portal.error();

  // A portal the bus knows of but cannot start: the same, at once.
  bus_.reset();
  const auto services = root() / "services";
  std::filesystem::create_directories(services);
  // An activation file makes the name startable as far as the bus knows, but /bin/false exits at
  // once without claiming it.
  test::spit(services / "org.freedesktop.portal.Desktop.service",
             "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n");
  auto bus = test::PrivateBus::start(root(), services);
  ASSERT_TRUE(bus) << bus.error();
  bus_ = std::move(*bus);
  // The new bus has its own address, so the variable must be set again before the next injector
  // connects.
  test::set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  PortalInjector broken;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  auto not_started = paste(broken, false);
  const auto took = Clock::now() - start;
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().rfind("portal session: GDBus.Error:org.freedesktop.DBus.Error.", 0),
            0u)
      << not_started.error();
  // Shows that the bus's error ends the paste, rather than a long wait for a reply.
  EXPECT_LT(took, 3s);

  test::unset_env("DBUS_SESSION_BUS_ADDRESS");
  PortalInjector no_bus;
  testing::internal::CaptureStderr();
  auto failed = paste(no_bus, false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "portal: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// Another client on the bus answers our requests first; only the portal's
// own answers may count.
TEST_F(PortalTest, ForgedResponsesFromAnotherClientAreIgnored) {
  // The portal's own answers are held back 200 ms, which gives the forged ones time to arrive
  // first. The real Start answers with code 1, so the paste must end in exactly that refusal.
  ASSERT_NO_FATAL_FAILURE(
      start_portal({{"CreateSession", {{"forge", true}, {"delay_ms", 200}}},
                    {"Start", {{"forge", true}, {"code", 1}, {"delay_ms", 200}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  auto pasted = paste(injector, false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error(),
            "portal permission denied: the request was cancelled (response code 1)");
  const auto select = calls_named("SelectDevices");
  ASSERT_EQ(select.size(), 1u);
  // The handle used in the next step shows which CreateSession answer was believed.
  EXPECT_NE(select[0]["session"], "/forged/session");
  EXPECT_FALSE(std::filesystem::exists(portal_token_path()));
  EXPECT_TRUE(portal_->keys().empty());
}

TEST_F(PortalTest, FailedKeySendsNoReleasesAndDropsTheSession) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"keys", {{"fail_at", 3}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  auto pasted = paste(injector, true);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error(),
            "portal key: GDBus.Error:org.freedesktop.portal.Error.Failed: key refused by the "
            "stand-in");
  EXPECT_EQ(portal_->keys(), (Keys{{29, 1}, {42, 1}, {47, 1}}));

  // The session was discarded: the next paste opens a new one.
  testing::internal::CaptureStderr();
  auto again = paste(injector, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(err.find("opening portal session"), std::string::npos);
  EXPECT_EQ(calls_named("CreateSession").size(), 2u);
}

// The second event, the press of 47, gets no reply. The time includes opening the session, hence
// the slack up to five seconds.
TEST_F(PortalTest, UnansweredKeyFailsAfterThreeSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"keys", {{"hang_at", 2}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  auto pasted = paste(injector, false);
  const auto took = Clock::now() - start;
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error(), "portal did not answer keycode 47");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(portal_->keys(), (Keys{{29, 1}, {47, 1}}));

  // The key limit discards the session: the next paste opens a new one.
  testing::internal::CaptureStderr();
  auto again = paste(injector, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(err.find("opening portal session"), std::string::npos) << err;
  EXPECT_EQ(calls_named("CreateSession").size(), 2u);
}

// A paste cut off from outside during its key events (the delivery's limit,
// or a caller giving up) sends nothing more and keeps the held session.
TEST_F(PortalTest, KeysCutOffFromOutsideKeepTheHeldSession) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"keys", {{"hang_at", 2}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  // 1500 ms is shorter than the three-second limit on a single key, so the outer timeout ends the
  // paste first and the injector's own failure path, which drops the session, is not reached.
  auto cut = run_to_completion(rt_, with_timeout(injector.paste_via_portal(false), 1500ms));
  testing::internal::GetCapturedStderr();
  // An empty optional means the timeout won; a failed paste would have held a Status.
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(portal_->keys(), (Keys{{29, 1}, {47, 1}}));

  testing::internal::CaptureStderr();
  auto again = paste(injector, false);
  // Opening a session prints to stderr, so silence here means the held one was used.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(calls_named("CreateSession").size(), 1u);
  // The two events sent before the cut, then one full paste. A release sent late by the cut paste
  // would show up as an extra entry.
  Keys all{{29, 1}, {47, 1}};
  all.insert(all.end(), kPlainKeys.begin(), kPlainKeys.end());
  EXPECT_EQ(portal_->keys(), all);
}

// The earlier steps are answered normally, so nearly all the time is the wait for Start. Its error
// differs from the one for a dialog the user cancelled.
TEST_F(PortalTest, UnansweredStartIsAnUnansweredConsentDialogAfterTwentySeconds) {
  ASSERT_NO_FATAL_FAILURE(start_portal({{"Start", {{"hang", true}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  auto pasted = paste(injector, false);
  const auto took = Clock::now() - start;
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error(), "portal consent dialog was not answered");
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 22s);
  EXPECT_TRUE(portal_->keys().empty());
}

TEST_F(PortalTest, SecondPasteGivesUpAfterOneSecondWhileTheFirstHoldsTheLock) {
  // The first paste holds the lock for at least 1800 ms. The second starts about 200 ms in and
  // gives up near 1200 ms, well before the lock is free.
  ASSERT_NO_FATAL_FAILURE(start_portal({{"Start", {{"delay_ms", 1800}}}}));
  PortalInjector injector;
  testing::internal::CaptureStderr();
  auto first = boost::asio::co_spawn(rt_.executor(), injector.paste_via_portal(false),
                                     boost::asio::use_future);
  // Gives the first paste time to take the lock before the second asks for it.
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  auto second = paste(injector, false);
  const auto waited = Clock::now() - start;
  // Waits for the first paste before the capture ends, so its messages stay inside the capture.
  auto first_result = first.get();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "portal busy (previous request never finished)");
  EXPECT_GE(waited, 1s);
  // Waiting for the lock itself would take about 1600 ms, so this bound tells giving up apart from
  // getting a turn.
  EXPECT_LT(waited, 1500ms);
  ASSERT_TRUE(first_result.ok()) << first_result.error();
  // A single set of keys: the first paste was not disturbed, and the second sent none.
  EXPECT_EQ(portal_->keys(), kPlainKeys);
}

}  // namespace
}  // namespace tv
