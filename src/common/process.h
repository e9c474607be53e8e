// Child processes: started with posix_spawnp (or fork and exec, for a child
// that must end with the program), standard streams on the null
// device unless given, every descriptor above 2 closed, signal dispositions
// reset to default and the signal mask cleared (the program ignores SIGPIPE;
// children must not inherit that). Reaped by their own pid only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tv {

struct SpawnOptions {
  // Descriptors for the child's standard streams; -1 means the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Extra environment entries ("NAME=value") laid over the program's own.
  std::vector<std::string> extra_env;
  // The child is sent SIGKILL when the thread that started it ends, and so
  // whenever the program ends, however it ends (a parent-death signal set
  // between fork and exec). Start such a child from a thread that lives at
  // least as long as the child should.
  bool end_with_parent = false;
};

// A started child. Move-only; dropping it neither kills nor reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
    other.pid_ = -1;
  }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Sends a signal unless the child was already reaped; false on failure.
  bool signal(int sig) const;
  // Waits for the child and reaps it; the raw wait status, or the system's
  // description of the failure.
  Result<int> wait();
  // Reaps the child if it has ended; the wait status, or nothing while it runs.
  std::optional<int> try_wait();
  // The same, but a failed query (the child was reaped elsewhere, for one) is
  // the system's description instead of nothing.
  Result<std::optional<int>> query();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts argv[0] found through PATH. The error is the system's description
// ("No such file or directory (os error 2)" for a missing program).
Result<ChildProcess> spawn_process(const std::vector<std::string>& argv,
                                   const SpawnOptions& options = {});

// The outcome of a child run to its end with both output streams captured.
struct CapturedRun {
  int wait_status = 0;  // as from waitpid
  std::string out;
  std::string err;
  bool exited_zero() const;
};

// Runs argv (found through PATH, input from the null device) to its end,
// reading standard output and standard error concurrently so neither pipe
// can fill up. No time limit. The error is the system's description.
Result<CapturedRun> run_and_capture(const std::vector<std::string>& argv);

// Makes a write to a closed pipe an error (EPIPE) instead of the end of the
// process. Children started by spawn_process get the default back.
void ignore_broken_pipes();

// A process found by its command line, and which of the ones asked for it
// runs (its index).
struct FoundProcess {
  pid_t pid = -1;
  size_t command = 0;
};

// The processes of this user (its effective uid) whose command line is
// exactly one of `command_lines`, argument for argument, as /proc shows them
// now (one look through it for all). Ended processes that wait to be reaped
// have no command line and are not found.
std::vector<FoundProcess> find_own_processes(
    const std::vector<std::vector<std::string>>& command_lines);

// Sends SIGKILL to `pid` if it is still a process of this user running
// exactly `argv` (looked at again through a process descriptor, so a pid
// taken over meanwhile by another process is never signalled), then waits up
// to `limit` for it to end. True when it has ended or was no longer there;
// false when it was another process, or was still running at the limit.
bool kill_own_process(pid_t pid, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit);

}  // namespace tv
