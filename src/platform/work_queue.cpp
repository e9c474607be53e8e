/*
 * Passes closures to a thread that sleeps in poll, with an eventfd as the wake-up signal.
 */
#include "platform/work_queue.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tv {

WorkQueue::WorkQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WorkQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WorkQueue::run_pending() {
  uint64_t count = 0;
  // Resets the eventfd before the swap, so a post that comes later makes it readable again and is
  // not missed.
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(work_);
  }
  for (auto& fn : batch) fn();
}

void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tv
