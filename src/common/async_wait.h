// Waiting on the async runtime without blocking a worker: a value handed over
// from any thread, a time limit around a task, and an asynchronous mutex with
// a bounded wait. Every wait here can be cancelled by the awaiting task's own
// cancellation (an enclosing time limit, say), and then withdraws cleanly.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "common/runtime.h"

namespace tv {

// One value handed from any thread to the task that awaits it. set() is
// thread-safe and may come before or after the wait begins.
template <class T>
class Oneshot {
 public:
  explicit Oneshot(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void set(T value) {
    channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  // The value, or nothing when the wait was cancelled.
  Task<std::optional<T>> wait() {
    auto [ec, value] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
  }

  // The value, or nothing when the limit passed first or the wait was
  // cancelled.
  Task<std::optional<T>> wait_for(std::chrono::steady_clock::duration limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto [order, ec, value, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(
            channel_.async_receive(boost::asio::deferred), timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    // A value that arrived as the timer fired still counts.
    if (!ec && value) co_return std::move(value);
    co_return std::nullopt;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
      channel_;
};

// Runs task under a time limit. Nothing when the limit passes first: the task
// is then cancelled and this returns once it has ended. An exception of the
// task is thrown on. T must be default-constructible.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(task), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_ec;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

// A mutex for tasks: waiting does not block a thread, waiters are served in
// arrival order, and a wait can be bounded.
class AsyncMutex {
 public:
  // True when the caller now holds the lock (and must unlock() it); false
  // when the limit passed first or the wait was cancelled: the request is
  // then withdrawn.
  Task<bool> lock_within(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
      waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
      waiters_.push_back(waiter);
    }
    bool cancelled = false;
    try {
      (void)co_await waiter->granted.wait_for(limit);
    } catch (...) {
      cancelled = true;  // the awaiting task is being cancelled
    }
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->given;
      if (!granted) std::erase(waiters_, waiter);
    }
    if (granted && !cancelled) co_return true;
    if (granted) unlock();  // handed to us as we gave up: pass it on
    co_return false;
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->given = true;
    }
    next->granted.set(true);
  }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : granted(std::move(ex)) {}
    Oneshot<bool> granted;
    bool given = false;  // under the mutex
  };

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds an AsyncMutex taken with lock_within; unlocks when dropped.
class AsyncLockHold {
 public:
  explicit AsyncLockHold(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncLockHold(const AsyncLockHold&) = delete;
  AsyncLockHold& operator=(const AsyncLockHold&) = delete;
  ~AsyncLockHold() { mutex_->unlock(); }

 private:
  AsyncMutex* mutex_;
};

}  // namespace tv
