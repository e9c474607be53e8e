// A dictation through the core's real services, driven over the control
// endpoint with the real curl: the real arecord on a file microphone, the
// real transcriber script run by an interpreter with the stand-in engine
// package, and the real text delivery on Xvfb into a focused text window.
#include <gtest/gtest.h>

#include "history/history.h"
#include "support/endpoint_fixture.h"
#include "support/engine_fixtures.h"
#include "support/services.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string clipboard_now() {
  return test::run_with_input("xclip -selection clipboard -o", "").out;
}

class RealServicesTest : public test::EndpointTest {
 protected:
  void SetUp() override {
    test::CoreTest::SetUp();
    // The real recorder, on a microphone that plays a fixture.
    fs::remove(standins() / "arecord");
    test::spit(root() / "mic.raw", std::string(64000, '\x10'));
    test::use_file_microphone(root(), root() / "mic.raw");
    // The real transcriber, run by an interpreter that finds the stand-in
    // engine package.
    test::set_env("TELLANVOSS_PY", test::write_python_wrapper(root() / "py").string());
    test::set_env("FAKE_FW_LOG", (root() / "fw.log").string());
    // The real delivery: no session bus, so the portal fails once and the
    // keys go through XTEST into the window.
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    test::set_env("DISPLAY", xvfb_->display());
    auto w = test::TextWindow::start(xvfb_->display(), root() / "window");
    ASSERT_TRUE(w) << w.error();
    window_ = std::move(*w);
    // (The runtime's threads see the environment as it is now.)
    auto nothing = []() -> Task<json> { co_return json(); };
    (void)run(nothing());
    core->services = default_core_services(*rt);
    ASSERT_NO_FATAL_FAILURE(start_endpoint(EndpointLimits{}));
  }
  void TearDown() override {
    window_.reset();
    EndpointTest::TearDown();
    xvfb_.reset();
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::TextWindow> window_;
};

TEST_F(RealServicesTest, ADictationIsTranscribedPastedAndCopiedAgain) {
  testing::internal::CaptureStderr();
  test::HttpAnswer started = curl("-X POST", "/toggle");
  ASSERT_EQ(started.body, R"({"ok":true,"phase":"recording"})");
  const Entry recording = load_history().back();
  const fs::path raw = audio_file_path(recording.id + ".raw");
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(raw, ec) >= 64000 && !ec;
      },
      5000ms));

  test::HttpAnswer stopped = curl("-X POST", "/toggle");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(stopped.status, 200);
  const json reply = json::parse(stopped.body);
  ASSERT_EQ(reply["ok"], true) << stopped.body << "\n" << log;
  EXPECT_EQ(reply["text"], "hello world");
  EXPECT_EQ(reply["state"]["delivered"], "pasted");
  EXPECT_EQ(reply["state"]["phase"], "done");
  EXPECT_TRUE(window_->wait_for_text("hello world", 5s)) << window_->text() << "\n" << log;
  EXPECT_NE(log.find("portal injection failed (portal: no session bus"), std::string::npos) << log;

  const Entry done = load_history().back();
  EXPECT_EQ(done.id, recording.id);
  EXPECT_EQ(done.status, EntryStatus::Done);
  EXPECT_EQ(done.text, "hello world");
  EXPECT_EQ(done.delivered, "pasted");
  EXPECT_EQ(done.seconds, reply["state"]["seconds"]);
  const fs::path wav = audio_file_path(*done.audio);
  ASSERT_TRUE(fs::exists(wav));
  EXPECT_EQ(test::slurp(wav).substr(44, 64000), std::string(64000, '\x10'));
  EXPECT_FALSE(fs::exists(raw));
  // The engine was asked for the setting's model on that WAV.
  const std::string calls = test::slurp(root() / "fw.log");
  EXPECT_NE(calls.find(R"("args": ["small.en"])"), std::string::npos) << calls;
  EXPECT_NE(calls.find(wav.string()), std::string::npos) << calls;
  const auto states = app->payloads("tv-state");
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], (json{{"phase", "recording"}}));
  EXPECT_EQ(states[1], (json{{"phase", "busy"}}));
  EXPECT_EQ(states[2], reply["state"]);

  // Copied again from the history: on the clipboard, and not pasted.
  test::run_with_input("xclip -selection clipboard -i >/dev/null 2>&1", "something else");
  ASSERT_TRUE(test::wait_until([] { return clipboard_now() == "something else"; }, 5s));
  test::HttpAnswer copied = curl("-X POST", "/history/" + done.id + "/copy");
  EXPECT_EQ(copied.status, 200);
  EXPECT_EQ(copied.body, R"({"delivered":"copied","ok":true})");
  EXPECT_EQ(clipboard_now(), "hello world");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window_->text(), "hello world");
}

}  // namespace
}  // namespace tv
