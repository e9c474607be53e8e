// Waiting on the async runtime without blocking a worker: a pause, a value
// handed over from any thread, work posted to another executor, a time limit
// around a task, and an asynchronous mutex with a bounded wait.
//
// Every wait here can be cancelled by the awaiting task's own cancellation
// (an enclosing time limit, or a caller that gives up). It then withdraws
// cleanly and throws boost::system::system_error (operation_aborted), so a
// cancellation is never mistaken for an ordinary result: a wait's own limit
// passing is a result ("nothing"), being cut off from outside is not.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime.h"

namespace tv {

// The exception every wait here throws when the awaiting task is cancelled.
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Runs task on a strand of its own and awaits it. Asio's parallel groups
// are awaited this way: on a multi-threaded pool a group can complete on one
// thread while its launch, on another, is still installing its cancellation
// handler in the awaiting frame; on a strand the two never overlap.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

// Waits d without blocking a worker. Cancellation ends it by throwing.
inline Task<void> pause_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// One value handed from any thread to the task that awaits it. set() is
// thread-safe and may come before or after the wait begins.
template <class T>
class Oneshot {
 public:
  explicit Oneshot(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void set(T value) {
    channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  // The value. Throws when the awaiting task is cancelled first.
  Task<T> wait() {
    auto [ec, value] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !value) throw_cancelled();
    co_return std::move(*value);
  }

  // The value, or nothing when the limit passed first. Throws when the
  // awaiting task is cancelled first.
  Task<std::optional<T>> wait_for(std::chrono::steady_clock::duration limit) {
    co_return co_await on_own_strand(wait_here_for(limit));
  }

 private:
  Task<std::optional<T>> wait_here_for(std::chrono::steady_clock::duration limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto [order, ec, value, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(
            channel_.async_receive(boost::asio::deferred), timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    // A value that arrived as the timer fired still counts.
    if (!ec && value) co_return std::move(value);
    // The timer expired: the limit passed. Otherwise the timer was cancelled
    // too, by a cancellation of the awaiting task.
    if (!timer_ec) co_return std::nullopt;
    throw_cancelled();
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
      channel_;
};

// Runs job() on `where` (the blocking pool, say) and awaits its result
// without holding a worker. A cancellation of the awaiting task ends the wait
// (by throwing); the job cannot be stopped, runs to its end and its result is
// dropped. When `where` discards the job without running it (its pool was
// stopped), the result is `if_dropped`.
template <class T, class F>
Task<T> run_posted(boost::asio::any_io_executor where, F job, T if_dropped) {
  // Hands the job's result over, or if_dropped when it is destroyed unrun.
  struct Posted {
    std::shared_ptr<Oneshot<T>> done;
    F job;
    T if_dropped;

    Posted(std::shared_ptr<Oneshot<T>> d, F j, T dropped)
        : done(std::move(d)), job(std::move(j)), if_dropped(std::move(dropped)) {}
    Posted(Posted&&) noexcept = default;  // leaves `done` empty in the source
    Posted& operator=(Posted&&) = delete;
    ~Posted() {
      if (done) done->set(std::move(if_dropped));
    }
    void operator()() {
      T result = job();
      std::exchange(done, nullptr)->set(std::move(result));
    }
  };
  auto done = std::make_shared<Oneshot<T>>(co_await boost::asio::this_coro::executor);
  boost::asio::post(where, Posted(done, std::move(job), std::move(if_dropped)));
  co_return co_await done->wait();
}

template <class T>
Task<std::optional<T>> with_timeout_here(Task<T> task, std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(task), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
  // The timer ended first. Expired: the limit passed, and whatever the
  // cancelled task threw on its way out is dropped. Cancelled: the awaiting
  // task itself is being cancelled.
  if (!timer_ec) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  throw_cancelled();
}

// Runs task under a time limit. Nothing when the limit passes first: the task
// is then cancelled and this returns once it has ended. An exception of the
// task is thrown on, and a cancellation of the awaiting task ends it by
// throwing. T must be default-constructible.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  co_return co_await on_own_strand(with_timeout_here(std::move(task), limit));
}

// A mutex for tasks: waiting does not block a thread, waiters are served in
// arrival order, and a wait can be bounded.
class AsyncMutex {
 public:
  // True when the caller now holds the lock (and must unlock() it); false
  // when the limit passed first. Either way the request is withdrawn; a
  // cancellation of the awaiting task withdraws it too and then throws.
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
    std::exception_ptr cancelled;
    try {
      (void)co_await waiter->granted.wait_for(limit);
    } catch (...) {
      cancelled = std::current_exception();  // the awaiting task is being cancelled
    }
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->given;
      if (!granted) std::erase(waiters_, waiter);
    }
    if (granted && !cancelled) co_return true;
    if (granted) unlock();  // handed to us as we gave up: pass it on
    if (cancelled) std::rethrow_exception(cancelled);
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
