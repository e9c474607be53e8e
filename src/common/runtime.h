// The async runtime: a multi-threaded task pool for coroutines and a
// separate blocking pool for work that blocks (process waits, file work,
// key injection). Built on Boost.Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace tv {

template <class T>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  // workers 0: one per processor.
  explicit Runtime(size_t workers = 0, size_t blocking_threads = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return tasks_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  // The blocking pool, one job at a time: jobs posted here run in the order
  // they were posted, each after the previous one has ended.
  boost::asio::any_io_executor ordered_blocking_executor() { return ordered_; }

  // Waits for the queued work to finish and joins the threads.
  void shutdown();
  // Drops the queued work (waiting tasks and timers are abandoned) and joins.
  void stop();

 private:
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> ordered_;
};

// Runs fn() on the blocking pool and resumes the awaiting coroutine on its
// own executor with fn's result.
//
// Inside a coroutine, hand it a named lambda (`auto job = [...] {...};
// co_await run_blocking(rt, std::move(job));`) or one that captures only
// references and plain values: g++ 12 moves a temporary that lives across a
// co_await bitwise, which corrupts a temporary lambda owning a std::string.
template <class F>
auto run_blocking(Runtime& rt, F fn) -> Task<decltype(fn())> {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(rt.blocking_executor(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    co_await boost::asio::post(home, boost::asio::use_awaitable);
  } else {
    auto result = fn();
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    co_return result;
  }
}

// Starts a task on the runtime without waiting for it; its result is dropped.
// (The value goes through a Task<void>, so that results without a default
// value, such as Result<T>, can be spawned too.)
template <class T>
void spawn_detached(Runtime& rt, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::detached);
  } else {
    auto drop = [](Task<T> t) -> Task<void> { (void)co_await std::move(t); };
    boost::asio::co_spawn(rt.executor(), drop(std::move(task)), boost::asio::detached);
  }
}

// Runs a task on the runtime and blocks the calling thread (never a runtime
// thread) until it has finished. For tests and for callers outside the
// runtime. Results without a default value travel inside a std::optional.
template <class T>
T run_to_completion(Runtime& rt, Task<T> task) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  } else {
    auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(
        *boost::asio::co_spawn(rt.executor(), wrap(std::move(task)), boost::asio::use_future)
             .get());
  }
}

}  // namespace tv
