/*
 * Sizes the two thread pools and ends them, either letting queued work finish or dropping it
 * first.
 */
#include "common/runtime.h"

#include <thread>

namespace tv {

namespace {
size_t worker_count(size_t requested) {
  if (requested > 0) return requested;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}
}  // namespace

Runtime::Runtime(size_t workers, size_t blocking_threads)
    : tasks_(worker_count(workers)),
      blocking_(blocking_threads),
      ordered_(boost::asio::make_strand(blocking_.get_executor())) {}

Runtime::~Runtime() { shutdown(); }

// The destructor calls this again after an explicit shutdown or stop; joining twice is harmless.
void Runtime::shutdown() {
  tasks_.join();
  blocking_.join();
}

void Runtime::stop() {
  tasks_.stop();
  blocking_.stop();
  shutdown();
}

}  // namespace tv
