// The blocking runner for the engine's provisioning commands: no input, both
// output streams collected into one private temporary file, a hard time limit
// after which the command is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace tv {

// A prepared external command. A program without a slash is looked up in PATH.
struct Command {
  std::string program = {};
  std::vector<std::string> args = {};
  // "NAME=value" entries laid over the program's own environment.
  std::vector<std::string> extra_env = {};
};

// A command that ran to its end.
struct RunOutcome {
  std::string output;  // standard output and standard error as written; empty when not UTF-8
  bool success;        // exited normally with status 0
};

// Runs the command, blocking the calling thread. An error text starts with the
// label: "{label}: {os error}" when the command could not be started or
// watched, "{label}: gave up after {limit}s" when it was killed at the limit.
Result<RunOutcome> run_with_timeout(const Command& command, uint64_t limit_seconds,
                                    const std::string& label);

// The last 6 lines of the output that are not blank, joined by line feeds.
std::string tail_output_lines(std::string_view output);

// The calling thread's output file: "tellanvoss-run-{pid}-ThreadId({tid}).log"
// in TMPDIR (or /tmp).
std::filesystem::path runner_output_path();

// The monotonic time `seconds` from now; saturates instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(uint64_t seconds);

// Waits for the child to end: through a process descriptor where the kernel
// has them, else looking at growing intervals (at most 150 ms apart). The
// wait status, or none once the deadline has come (the child is then still
// running and not reaped); the system's description when the child cannot
// be asked about (it is then not ours to signal any more).
Result<std::optional<int>> wait_until(ChildProcess& child,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace tv
