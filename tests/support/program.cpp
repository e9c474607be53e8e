/*
 * Runs the built program as a child process and watches it from outside. A one-shot run sends each
 * output stream to a scratch file, waits up to a limit and reads the files back. A running
 * application has its standard error on a pipe instead; a reader thread cuts it into time-stamped
 * lines under a lock, and callers poll copies of that list. Its exit status is collected through
 * one method and remembered, and signals and the destructor go by that. The last function searches
 * /proc for processes below a given one.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "support/services.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// Follows the shell's convention: a normal exit with 3 gives 3, death by SIGTERM (15) gives 143.
int status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::vector<std::string> command(const std::vector<std::string>& prefix,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = prefix;
  argv.push_back(program_path().string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Creates the file, so that its name is taken, and leaves it closed for the caller to open by path
// and to remove. An empty TMPDIR counts as unset.
fs::path scratch_file(const char* what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/program-" + what + "-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

fs::path program_path() { return fs::path(TELLANVOSS_PROGRAM); }

std::vector<std::string> careless_parent(bool close_stderr) {
  std::string script =
      "import os, signal, sys\n"
      "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n";
  if (close_stderr) script += "os.close(2)\n";
  // An ignored signal and the blocked mask both survive exec, so the program begins life with
  // them. With -c, sys.argv[1] is the first argument after the script: the program's path, which
  // command() puts there.
  script += "os.execv(sys.argv[1], sys.argv[1:])\n";
  return {"/usr/bin/python3", "-c", script};
}

// The output goes to files, not pipes, so a program that prints a lot cannot block while this
// function only waits for its end.
ProgramRun run_program(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                       const std::vector<std::string>& prefix) {
  ProgramRun run;
  const fs::path out = scratch_file("out"), err = scratch_file("err");
  UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  SpawnOptions options;
  options.stdout_fd = out_fd.get();
  options.stderr_fd = err_fd.get();
  auto child = spawn_process(command(prefix, args), options);
  if (!child) {
    run.err = "cannot start the program: " + child.error();
    return run;
  }
  std::optional<int> status;
  wait_until([&] { return (status = child->try_wait()).has_value(); }, limit);
  // No status means that the limit passed. The exit code then stays -1, as it does after a death
  // by signal, but what was written up to then is still read back.
  if (!status) {
    child->signal(SIGKILL);
    (void)child->wait();
  } else if (WIFEXITED(*status)) {
    run.exit_code = WEXITSTATUS(*status);
  }
  run.out = slurp(out);
  run.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

Result<std::unique_ptr<RunningProgram>> RunningProgram::start(
    const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  auto p = std::make_unique<RunningProgram>();
  p->err_read_ = UniqueFd(fds[0]);
  UniqueFd err_write(fds[1]);
  SpawnOptions options;
  options.stderr_fd = err_write.get();
  p->started_ = Clock::now();
  auto child = spawn_process(command(prefix, args), options);
  if (!child) return fail("cannot start the program: " + child.error());
  p->child_ = std::move(*child);
  // The object lives on the heap, so this pointer stays valid while the unique_ptr is moved to the
  // caller.
  p->reader_ = std::thread([raw = p.get()] { raw->read_lines(); });
  return p;
}

RunningProgram::~RunningProgram() {
  if (!wait_for_exit(std::chrono::milliseconds(0))) {
    send_signal(SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(3))) {
      send_signal(SIGKILL);
      (void)wait_for_exit(std::chrono::seconds(10));
    }
  }
  // The flag is needed besides end of file: a process the program left behind may still hold the
  // pipe's write end. The reader sees the flag after at most one poll of 100 ms.
  stop_ = true;
  reader_.join();
}

void RunningProgram::read_lines() {
  char buf[4096];
  while (!stop_) {
    pollfd p{err_read_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(err_read_.get(), buf, sizeof buf);
    if (n <= 0) return;
    const auto now = Clock::now();
    std::lock_guard hold(lock_);
    // A read may end inside a line: "ab\ncd" and then "e\n" give the lines "ab" and "cde". Lines
    // completed by the same read share one arrival time, and text without a final newline never
    // becomes a line.
    partial_.append(buf, static_cast<size_t>(n));
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      lines_.push_back({now, partial_.substr(0, end)});
      partial_.erase(0, end + 1);
    }
  }
}

std::vector<LogLine> RunningProgram::lines() const {
  std::lock_guard hold(lock_);
  return lines_;
}

std::vector<std::string> RunningProgram::own_lines() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    if (line.text.rfind("[tellanvoss] ", 0) == 0) out.push_back(line.text);
  }
  return out;
}

// Each poll looks through the lines from the start, so one that arrived before the call is found
// too.
std::optional<LogLine> RunningProgram::wait_for_line(std::string_view needle,
                                                     std::chrono::milliseconds limit) const {
  std::optional<LogLine> found;
  wait_until(
      [&] {
        for (const auto& line : lines()) {
          if (line.text.find(needle) != std::string::npos) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<int> RunningProgram::wait_for_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (child_.pid() <= 0) return std::nullopt;
  std::optional<int> raw;
  wait_until([&] { return (raw = child_.try_wait()).has_value(); }, limit);
  if (raw) status_ = status_code(*raw);
  return status_;
}

void RunningProgram::send_signal(int sig) const {
  // Once the status has been collected, the pid may belong to another process.
  if (!status_) child_.signal(sig);
}

std::vector<pid_t> descendants_named(pid_t root, std::string_view name) {
  std::map<pid_t, std::pair<pid_t, std::string>> parent_and_name;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || !std::all_of(dir.begin(), dir.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('(');
    // The last parenthesis counts: "12 (a) b) S 7" gives the name "a) b" and the parent 7.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || state == "Z") continue;
    parent_and_name[static_cast<pid_t>(std::stol(dir))] = {parent,
                                                           stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [pid, info] : parent_and_name) {
    if (info.second.rfind(name, 0) != 0) continue;
    // Climbs from the parent, so `root` itself is not a result. With 40 under 30 under 20 and root
    // 20, the climb from 40 passes 30 and ends at 20.
    for (pid_t up = info.first; up > 1;) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
      const auto it = parent_and_name.find(up);
      if (it == parent_and_name.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

}  // namespace tv::test
