// Work handed to a platform thread (the clipboard threads) from other threads,
// and the one-shot answers the callers wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "common/unique_fd.h"

namespace tv {

// A queue of closures whose thread waits on fd() (an eventfd that becomes
// readable when work is posted) beside its own descriptors.
class WorkQueue {
 public:
  WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Any thread: queues fn and wakes the owning thread.
  void post(std::function<void()> fn);
  // The owning thread: runs everything queued so far.
  void run_pending();

 private:
  UniqueFd fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
};

// The answer to one posted request: completed once by the platform thread,
// awaited (with a limit) by the caller. Later completions are ignored.
template <class T>
class Pending {
 public:
  void complete(Result<T> result) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(result));
    ready_.notify_all();
  }

  // The answer, or nothing when the limit passes first.
  std::optional<Result<T>> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<T>> value_;
};

// Posts work(pending) to the queue and waits for its answer; the timeout
// text becomes the error when the limit passes first.
template <class T>
Result<T> post_and_wait(WorkQueue& queue,
                        std::function<void(const std::shared_ptr<Pending<T>>&)> work,
                        std::chrono::milliseconds limit, const char* timeout_text) {
  auto pending = std::make_shared<Pending<T>>();
  queue.post([pending, work = std::move(work)] { work(pending); });
  auto answer = pending->wait_for(limit);
  if (!answer) return fail(timeout_text);
  return std::move(*answer);
}

// Blocks SIGPIPE on the calling thread, so that a peer that closed its end
// gives EPIPE instead of ending the process.
void block_sigpipe_on_this_thread();

}  // namespace tv
