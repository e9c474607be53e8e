// A Core wired to stand-ins: a recording event sink, a transcriber and a
// delivery with settable results and delays, and a monotonic clock the test
// can move.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/test_env.h"

namespace tv::test {

struct SentEvent {
  std::chrono::steady_clock::time_point at;
  std::string label;  // "*" for every window
  std::string event;
  json payload;
};

class RecordingApp : public AppHandle {
 public:
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    add({std::chrono::steady_clock::now(), std::string(label), std::string(event), payload});
  }
  void emit_all(std::string_view event, const json& payload) override {
    add({std::chrono::steady_clock::now(), "*", std::string(event), payload});
  }
  std::vector<SentEvent> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // The payloads of one event name, in order.
  std::vector<json> payloads(const std::string& event) {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until `count` events have been sent; false on timeout.
  bool wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return events_.size() >= count; });
  }

 private:
  void add(SentEvent e) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SentEvent> events_;
};

struct DeliverCall {
  std::string text;
  bool paste, restore, with_shift;
};

// Stand-in engine and delivery. Results and delays may be changed while the
// core runs.
struct StandInServices {
  std::mutex lock;
  Result<std::string> transcript = std::string("Hello there.");
  std::chrono::milliseconds transcribe_delay{0};
  std::vector<uint64_t> transcribe_seconds;
  std::vector<std::string> transcribe_models;
  Result<std::string> delivery = std::string("pasted");
  std::vector<DeliverCall> deliveries;
  std::optional<std::filesystem::path> python;
  bool model_ready = false;
  std::chrono::steady_clock::duration clock_offset{0};

  void move_clock(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> hold(lock);
    clock_offset += by;
  }

  CoreServices services() {
    CoreServices s;
    s.transcribe = [this](std::filesystem::path, std::string model,
                          uint64_t seconds) -> Task<Result<std::string>> {
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> hold(lock);
        transcribe_seconds.push_back(seconds);
        transcribe_models.push_back(model);
        delay = transcribe_delay;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
      std::lock_guard<std::mutex> hold(lock);
      co_return transcript;
    };
    s.deliver = [this](std::string text, bool paste, bool restore,
                       bool with_shift) -> Task<Result<std::string>> {
      std::lock_guard<std::mutex> hold(lock);
      deliveries.push_back({text, paste, restore, with_shift});
      co_return delivery;
    };
    s.find_python = [this] {
      std::lock_guard<std::mutex> hold(lock);
      return python;
    };
    s.model_is_cached = [this](const std::string&) {
      std::lock_guard<std::mutex> hold(lock);
      return model_ready;
    };
    s.now = [this] {
      std::lock_guard<std::mutex> hold(lock);
      return std::chrono::steady_clock::now() + clock_offset;
    };
    return s;
  }
};

// IsolatedTest with a runtime, a Core on stand-ins and a stand-in arecord
// that writes one second of samples and then waits to be killed.
class CoreTest : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    standin("arecord", "head -c 32000 /dev/zero > \"${12}\"; exec sleep 600");
    app = std::make_shared<RecordingApp>();
    rt = std::make_unique<Runtime>(4, 16);
    core = make_core(*rt, app, default_settings(), fakes.services());
  }
  void TearDown() override {
    // Let pending stops finish before the runtime goes away.
    if (core) {
      std::lock_guard<std::mutex> hold(core->recorder->lock);
      if (core->recorder->capture) core->recorder->capture->child.signal(SIGKILL);
      if (core->recorder->capture) (void)core->recorder->capture->child.wait();
    }
    rt->stop();
    core.reset();
    rt.reset();
    IsolatedTest::TearDown();
  }

  json run(Task<json> task) { return run_to_completion(*rt, std::move(task)); }

  // Starts a dictation and waits until the stand-in recorder has written
  // its samples, so that the stop finds a recording.
  json start_and_wait() {
    json reply = run(toggle(core));
    if (!reply.value("ok", false)) return reply;
    std::string id;
    {
      std::lock_guard<std::mutex> hold(core->current_lock);
      id = core->current_recording.value_or("");
    }
    const auto raw = home() / ".local/share/tellanvoss/audio" / (id + ".raw");
    for (int i = 0; i < 2000; ++i) {
      // (file_size gives -1, not 0, for a file that is not there yet.)
      std::error_code ec;
      const auto size = std::filesystem::file_size(raw, ec);
      if (!ec && size >= 32000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reply;
  }

  StandInServices fakes;
  std::shared_ptr<RecordingApp> app;
  std::unique_ptr<Runtime> rt;
  CorePtr core;
};

}  // namespace tv::test
