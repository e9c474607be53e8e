// Running the built program itself: one-shot runs with both output streams
// captured apart, and a running application whose standard-error lines are
// collected with the time each arrived.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace tv::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tellanvoss executable of this build.
fs::path program_path();

// A wrapper that starts the program the way a careless parent might: SIGCHLD
// ignored, SIGTERM blocked, and (with close_stderr) descriptor 2 closed.
std::vector<std::string> careless_parent(bool close_stderr);

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the program with the arguments in the current environment (input
// from the null device) to its end; killed and reported with exit_code -1
// after the limit. `prefix` goes before the program (a wrapper command).
ProgramRun run_program(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       const std::vector<std::string>& prefix = {});

struct LogLine {
  Clock::time_point at;
  std::string text;
};

// The living descendants of `root` whose command name (as /proc shows it,
// at most 15 characters) begins with `name`, by pid: "WebKitWebProces" for
// the page processes of a web-view program, say.
std::vector<pid_t> descendants_named(pid_t root, std::string_view name);

// The application, started in the current environment with its standard
// error read line by line; ended (SIGTERM, then SIGKILL) when dropped.
class RunningProgram {
 public:
  // `prefix` goes before the program (a wrapper that changes what it
  // inherits, say).
  static Result<std::unique_ptr<RunningProgram>> start(const std::vector<std::string>& args = {},
                                                       const std::vector<std::string>& prefix = {});
  RunningProgram() = default;
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return child_.pid(); }
  Clock::time_point started() const { return started_; }

  std::vector<LogLine> lines() const;
  // The program's own diagnostics: the lines beginning "[tellanvoss] ".
  std::vector<std::string> own_lines() const;
  // The first line containing `needle`, waited for up to the limit.
  std::optional<LogLine> wait_for_line(std::string_view needle,
                                       std::chrono::milliseconds limit) const;
  // The exit status (128 + signal after a signal), waited for up to the limit.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void send_signal(int sig) const;

 private:
  void read_lines();

  ChildProcess child_;
  std::optional<int> status_;
  Clock::time_point started_;
  UniqueFd err_read_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
  std::string partial_;
  std::thread reader_;
};

}  // namespace tv::test
