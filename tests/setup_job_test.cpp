/*
 * Runs the speech engine setup end to end, both as a background job and as a blocking command-line
 * call, against files, environment variables and a recording app prepared under the fixture's
 * root. A test lays out what is already installed, starts the setup, and then compares its
 * records: the "tv-setup" events, the log file, and for the background job the status in the core.
 * Setups exclude one another through a lock file whose modification time tells a stale one from a
 * live one, so many tests set that time by hand. The background job finishes on its own, so its
 * tests must wait for the end event before they read results.
 */
#include "core/setup_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "engine/discovery.h"
#include "engine/install.h"
#include "support/core_fixture.h"
#include "support/engine_fixtures.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupJobTest : public test::IsolatedTest {
 protected:
  // The runtime must exist before make_core takes a reference to it. HF_HOME points below root(),
  // the same tree that model_in_place() writes to, so the model lookup sees just what the test put
  // there.
  void SetUp() override {
    IsolatedTest::SetUp();
    app = std::make_shared<test::RecordingApp>();
    rt = std::make_unique<Runtime>(2, 4);
    core = make_core(*rt, app, default_settings());
    test::set_env("HF_HOME", (root() / "hf").string());
  }
  // Undoes SetUp in reverse: the fixture gives up its core while the runtime it was built on still
  // exists, and the runtime is stopped before it is destroyed.
  void TearDown() override {
    core.reset();
    rt->stop();
    rt.reset();
    IsolatedTest::TearDown();
  }

  // An interpreter that imports the stand-in faster_whisper.
  fs::path engine_in_place() {
    // The returned path is what the tests expect at the end of the log and in the command-line
    // result, so the variable and the return value must name the same file.
    const fs::path py = test::write_python_wrapper(root() / "engine/bin/python");
    test::set_env("TELLANVOSS_PY", py.string());
    return py;
  }
  // An empty snapshot directory is enough for setup to report the model as already downloaded; no
  // model file is written.
  void model_in_place(const std::string& model) {
    fs::create_directories(root() / "hf/hub" / ("models--Systran--faster-whisper-" + model) /
                           "snapshots/abc");
  }
  // A uv release served by the stand-in curl, and a stand-in uv whose venv
  // gets an interpreter with the stand-in package.
  void release_available() {
    // The first variable names the directory that publish_uv_release() fills below, so the two
    // paths have to stay equal.
    test::set_env("CURL_FIXTURES", (root() / "downloads").string());
    test::set_env("CURL_LOG", (root() / "curl.log").string());
    test::set_env("UV_LOG", (root() / "uv.log").string());
    test::set_env("FAKE_UV_PYTHON", test::write_python_wrapper(root() / "env-python").string());
    standin("curl", test::kStandinCurl);
    std::string why;
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on with its
    // next statement.
    ASSERT_TRUE(test::publish_uv_release(root() / "downloads", root() / "staging", kUvArchiveName,
                                         "uv-x86_64-unknown-linux-gnu/uv", &why))
        << why;
  }
  // Waits for the job's end event.
  json wait_for_end() {
    // Polls because the job runs on other threads: 3000 rounds of 10 ms give it at least 30
    // seconds. The first payload with running false is taken as the end; on a timeout the failure
    // is recorded and a null json comes back.
    for (int i = 0; i < 3000; ++i) {
      for (const auto& p : app->payloads("tv-setup")) {
        if (!p["running"].get<bool>()) return p;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the setup job did not end";
    return nullptr;
  }
  // Leaves out the end event, so a "ready" in this list is the step announced while the job was
  // still running, not the final payload.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& p : app->payloads("tv-setup")) {
      if (p["running"].get<bool>()) out.push_back(p["step"]);
    }
    return out;
  }
  std::string log() { return test::slurp(setup_log_path()); }
  // Leaves a lock file that no SetupLock object stands behind, with its times moved back by the
  // given age. A negative age puts them in the future: -3600s means one hour ahead.
  void age_lock(std::chrono::seconds age) {
    fs::create_directories(setup_lock_path().parent_path());
    test::spit(setup_lock_path(), "");
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    utimbuf times{when, when};
    ASSERT_EQ(utime(setup_lock_path().c_str(), &times), 0);
  }

  std::shared_ptr<test::RecordingApp> app;
  std::unique_ptr<Runtime> rt;
  CorePtr core;
};

TEST_F(SetupJobTest, EverythingInPlace) {
  const fs::path py = engine_in_place();
  model_in_place("small.en");
  ASSERT_TRUE(start_setup_job(core));
  const json end = wait_for_end();
  // Comparing the whole object also pins the set of keys: a success still carries "error", as
  // null.
  EXPECT_EQ(end, (json{{"error", nullptr}, {"running", false}, {"step", "ready"}}));
  EXPECT_EQ(steps(), (std::vector<std::string>{"starting", "speech engine already installed",
                                               "model 'small.en' already downloaded", "ready"}));
  // The log repeats the steps one per line and then adds the interpreter's path, which is not sent
  // as a step.
  EXPECT_EQ(log(),
            "starting\nspeech engine already installed\nmodel 'small.en' already downloaded\n"
            "ready\nspeech engine ready: " +
                py.string() + "\n");
  for (const auto& e : app->events()) EXPECT_EQ(e.label, "*");
  // The end event does not prove that the lock file is already gone, so its removal gets up to 200
  // polls of 5 ms, about a second.
  for (int i = 0; i < 200 && fs::exists(setup_lock_path()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(setup_lock_path()));
  // The status is shared with the job's threads and is read under its mutex.
  std::lock_guard<std::mutex> hold(core->setup_lock);
  EXPECT_EQ(core->setup_status, (SetupStatus{false, "ready", std::nullopt}));
}

TEST_F(SetupJobTest, FromNothingInstallsTheEngineAndTheModel) {
  release_available();
  // The model download is the stand-in engine loading the model once; it
  // does not fill the cache, which is fine for the steps.
  testing::internal::CaptureStderr();
  // Joining makes sure the notice has been written before the capture is read; the end of the job
  // is awaited separately below.
  std::thread starter(delayed_background_setup, core);
  starter.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] finishing speech engine setup in the background\n");
  const json end = wait_for_end();
  EXPECT_EQ(end["step"], "ready") << end;
  EXPECT_EQ(steps(),
            (std::vector<std::string>{
                "starting", "downloading the package manager (~20 MB)", "preparing Python 3.12",
                "installing the speech libraries",
                "downloading the 'small.en' model (~460 MB, this is the slow part)", "ready"}));
  // The interpreter is now the one in the engine's own environment, since no path was preset. The
  // leading newline pins the text to the start of a line.
  EXPECT_NE(log().find("\nspeech engine ready: " + engine_env_python().string() + "\n"),
            std::string::npos)
      << log();
}

TEST_F(SetupJobTest, FailureEndsTheJobWithTheErrorEverywhere) {
  engine_in_place();
  // With the engine present and no model in the cache, the job gets as far as loading the model,
  // and that is where the failure is raised.
  test::set_env("FAKE_FW_FAIL", "both");
  ASSERT_TRUE(start_setup_job(core));
  const json end = wait_for_end();
  ASSERT_EQ(end["step"], "failed");
  // Checked before the conversion below, which would throw on a null error.
  ASSERT_TRUE(end["error"].is_string());
  const std::string error = end["error"];
  EXPECT_EQ(steps().back(), "downloading the 'small.en' model (~460 MB, this is the slow part)");
  const std::string text = log();
  // Taking everything from the last "FAILED: " to the end of the log also proves that nothing is
  // written after it.
  EXPECT_EQ(text.substr(text.rfind("FAILED: ")), "FAILED: " + error + "\n");
  std::lock_guard<std::mutex> hold(core->setup_lock);
  EXPECT_EQ(core->setup_status, (SetupStatus{false, "failed", error}));
}

TEST_F(SetupJobTest, LockAgeRules) {
  struct Case {
    std::chrono::seconds age;
    // Ages of 600 and 3590 seconds still count as held, 7200 as stale. A time one hour in the
    // future is stale too, so a clock set back cannot block setup until it catches up.
    bool taken;
  } cases[] = {{600s, false}, {3590s, false}, {7200s, true}, {-3600s, true}};
  for (const auto& c : cases) {
    age_lock(c.age);
    // The lock is released at the end of each round, before age_lock() writes the next file.
    auto lock = acquire_setup_lock();
    EXPECT_EQ(lock != nullptr, c.taken) << c.age.count();
    if (!lock) {
      EXPECT_TRUE(fs::exists(setup_lock_path()));
    }
  }
  // A live holder refuses the job without output or events.
  age_lock(0s);
  testing::internal::CaptureStderr();
  std::thread starter(delayed_background_setup, core);
  starter.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(start_setup_job(core));
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(fs::exists(setup_log_path()));
}

TEST_F(SetupJobTest, AHeldLockStaysFreshAndIsRemovedOnlyIfStillOurs) {
  auto lock = acquire_setup_lock(50ms);
  ASSERT_TRUE(lock);
  // Ages the file behind the holder's back. The 300 ms sleep spans six refresh intervals of 50 ms,
  // so the holder must have touched the file again; without that the age below would be at least
  // 7200 seconds.
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 7200s);
  utimbuf times{old, old};
  ASSERT_EQ(utime(setup_lock_path().c_str(), &times), 0);
  std::this_thread::sleep_for(300ms);
  // Refreshed: the file is young again.
  struct stat st {};
  ASSERT_EQ(::stat(setup_lock_path().c_str(), &st), 0);
  EXPECT_LT(std::time(nullptr) - st.st_mtime, 60);
  EXPECT_FALSE(acquire_setup_lock());
  lock.reset();

  // A live holder whose file looks two hours old (a suspend, a clock step)
  // is still not taken over.
  lock = acquire_setup_lock(std::chrono::hours(1));
  // With an hour between refreshes the file stays old here. LockAgeRules shows that an unheld file
  // of this age is taken over, so the refusal below must come from the live holder and not from
  // the age.
  ASSERT_TRUE(lock);
  ASSERT_EQ(utime(setup_lock_path().c_str(), &times), 0);
  EXPECT_FALSE(acquire_setup_lock());
  EXPECT_TRUE(fs::exists(setup_lock_path()));
  lock.reset();
  EXPECT_FALSE(fs::exists(setup_lock_path()));

  // Somebody else's lock file in its place is left alone on release.
  lock = acquire_setup_lock(50ms);
  ASSERT_TRUE(lock);
  // Same path, different file: release has to recognise its own file and not just remove whatever
  // has that name.
  fs::remove(setup_lock_path());
  test::spit(setup_lock_path(), "");
  lock.reset();
  EXPECT_TRUE(fs::exists(setup_lock_path()));
}

TEST_F(SetupJobTest, StartersRacingForAStaleLockGetItOnce) {
  age_lock(7200s);
  std::atomic<int> taken{0};
  // Each thread writes only its own slot, so the vector needs no mutex. It also keeps the winner's
  // lock alive until the count is checked; an early release would let a second thread succeed
  // rightly.
  std::vector<std::unique_ptr<SetupLock>> held(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      held[i] = acquire_setup_lock();
      if (held[i]) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(SetupJobTest, UnwritableDataDirectoryGivesNoLock) {
  fs::create_directories(home() / ".local/share");
  // A regular file where the data directory belongs makes creating the directory fail even for
  // root, whom permission bits would not stop.
  test::spit(home() / ".local/share/tellanvoss", "a file");
  EXPECT_FALSE(acquire_setup_lock());
  EXPECT_FALSE(start_setup_job(core));
}

class CliSetupTest : public SetupJobTest {};

TEST_F(CliSetupTest, WithModelEverythingInPlace) {
  const fs::path py = engine_in_place();
  fs::create_directories(home() / ".config/tellanvoss");
  // A model other than the default shows that the name in the progress lines comes from the
  // settings.
  test::spit(home() / ".config/tellanvoss/settings.json", R"({"model": "tiny"})");
  model_in_place("tiny");
  testing::internal::CaptureStdout();
  auto result = cli_setup_stt(true);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "speech engine ready: " + py.string());
  const std::string progress =
      "speech engine already installed\nmodel 'tiny' already downloaded\nready\n";
  // Unlike the background job, this call announces no "starting" step, and the final sentence is
  // returned to the caller instead of being printed or logged.
  EXPECT_EQ(out, progress);
  EXPECT_EQ(log(), progress);
  // No polling here: the call blocks, so the lock must be gone when it returns.
  EXPECT_FALSE(fs::exists(setup_lock_path()));
}

TEST_F(CliSetupTest, WithoutModelPrintsAndLogsNothing) {
  const fs::path py = engine_in_place();
  testing::internal::CaptureStdout();
  // No model was put in place, and its absence is neither an error nor mentioned when the argument
  // is false.
  auto result = cli_setup_stt(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "already installed: " + py.string());
  EXPECT_FALSE(fs::exists(setup_log_path()));
}

TEST_F(CliSetupTest, FromNothingWithoutModelInstallsQuietly) {
  release_available();
  testing::internal::CaptureStdout();
  auto result = cli_setup_stt(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "speech engine installed: " + engine_env_python().string());
}

TEST_F(CliSetupTest, LockHeldAndUnreadableSettings) {
  age_lock(0s);
  auto held = cli_setup_stt(true);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "another Tellanvoss setup is already running \u2014 let it finish");
  // The refused call must leave the other holder's file; the test removes it itself so that the
  // second half can take the lock.
  EXPECT_TRUE(fs::exists(setup_lock_path()));
  fs::remove(setup_lock_path());

  engine_in_place();
  fs::create_directories(home() / ".config/tellanvoss");
  test::spit(home() / ".config/tellanvoss/settings.json", "{not json");
  model_in_place("small.en");
  testing::internal::CaptureStdout();
  auto result = cli_setup_stt(true);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.ok()) << result.error();
  // Unreadable settings fall back to 'small.en', and the broken file is kept byte for byte.
  EXPECT_NE(out.find("model 'small.en' already downloaded"), std::string::npos) << out;
  EXPECT_EQ(test::slurp(home() / ".config/tellanvoss/settings.json"), "{not json");
}

TEST_F(CliSetupTest, OutputIntoAClosedPipeStillFinishesAndReleasesTheLock) {
  engine_in_place();
  model_in_place("small.en");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the reader has gone, as after `| head -1`
  // Empties the buffer first, so that earlier test output does not end up in the pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, or fails
  // with EPIPE if the signal is ignored. Setup has to finish in spite of it.
  auto result = cli_setup_stt(true);
  // Flushed while stdout still points to the pipe, then the stream's error flag is cleared for the
  // output of later tests. The assertions wait until stdout is restored, since an early return
  // would leave it redirected.
  std::fflush(stdout);
  std::clearerr(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(fs::exists(setup_lock_path()));
  EXPECT_NE(log().find("ready"), std::string::npos);
}

}  // namespace
}  // namespace tv
