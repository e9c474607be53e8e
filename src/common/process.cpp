/*
 * Starts child processes, reaps them, and finds or kills processes by their command line.
 * spawn_process turns its arguments into C arrays and takes one of two routes: posix_spawnp, or
 * fork_and_exec when the child must end with its starter, where a close-on-exec pipe carries a
 * failed exec back. Both yield a ChildProcess, which keeps the status once the child is reaped and
 * leaves the pid alone from then on. run_and_capture builds on this and drains both pipes before
 * it waits. The /proc functions work on bare pids and compare the whole argument text.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/files.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

extern char** environ;

namespace tv {
namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Each name keeps the place of its first appearance and takes its last value: A=1, B=2 with an
// extra A=3 gives A=3, B=2. An entry without '=' counts as a name as a whole.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> byname;
  std::vector<std::string> order;
  auto add = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (byname.find(name) == byname.end()) order.push_back(name);
    byname[name] = entry;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const auto& entry : extra) add(entry);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(byname[name]);
  return out;
}

// A command line as /proc/<pid>/cmdline holds it: each argument ended by NUL.
std::string cmdline_text(const std::vector<std::string>& argv) {
  // The NUL after each argument keeps the boundaries apart: {"ls", "-l"} becomes six bytes and
  // differs from the single argument "ls -l".
  std::string text;
  for (const auto& arg : argv) {
    text += arg;
    text.push_back('\0');
  }
  return text;
}

// Whether /proc/<pid> is a process of this user running exactly `cmdline`.
bool is_own_process_running(pid_t pid, const std::string& cmdline) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  // One byte more than expected is asked for, so that a longer command line that merely begins
  // with `cmdline` does not compare equal.
  auto text = read_whole_file(dir / "cmdline", cmdline.size() + 1);
  return text && *text == cmdline;
}

// The paths execvp would try for `file`, in its order: the file itself when
// it names a directory, else each directory of PATH (an empty one is the
// working directory; without PATH, /bin and /usr/bin).
std::vector<std::string> exec_candidates(const std::string& file) {
  if (file.find('/') != std::string::npos) return {file};
  const char* path = ::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t begin = 0;
  // An empty piece counts wherever it stands: PATH "/a::/b" and file "x" give "/a/x", "./x",
  // "/b/x", and a trailing colon adds another "./x".
  for (;;) {
    const size_t end = dirs.find(':', begin);
    const std::string dir = dirs.substr(begin, end == std::string::npos ? end : end - begin);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + file);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// Closes every descriptor from 3 up, except `keep`.
void close_descriptors_except(int keep) {
  // Closes first..last inclusive; an empty range, as 3..2 when `keep` is 3, does nothing. Where
  // the system call fails, descriptors are closed one by one up to the open-file limit: a limit of
  // 1024 makes 1023 the last.
  const auto close_range = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = open_max > 0 && static_cast<unsigned long>(open_max) <= last
                             ? static_cast<unsigned>(open_max - 1)
                             : last;
    for (unsigned fd = first; fd <= top; ++fd) ::close(static_cast<int>(fd));
  };
  const unsigned k = static_cast<unsigned>(keep);
  close_range(3, k - 1);
  close_range(k + 1, ~0U);
}

// Ends a child that could not be started, telling its parent why.
[[noreturn]] void give_up(int report, int err) {
  ssize_t written;
  do {
    written = ::write(report, &err, sizeof err);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// The child's side of fork_and_exec: only async-signal-safe calls, since it
// is a copy of one thread of a multi-threaded program. Never returns; a
// failure is written to `report` as the error number.
[[noreturn]] void exec_child(pid_t parent, const int (&fds)[3], int report,
                             const std::vector<std::string>& candidates, char* const* argv,
                             char* const* envp) {
  // The parent may have ended before the signal was asked for: then it
  // would never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report, errno);
  // A changed parent pid shows that the parent ended between fork and prctl. Nobody is left to
  // read a report, so none is written.
  if (::getppid() != parent) ::_exit(127);

  for (int target = 0; target < 3; ++target) {
    int source = fds[target];
    if (source < 0) {
      source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) give_up(report, errno);
    }
    if (source == target) {
      // Here dup2 would do nothing and leave a close-on-exec flag set, and the stream would vanish
      // at the exec; the flag is cleared by hand.
      if (::fcntl(target, F_SETFD, 0) != 0) give_up(report, errno);
    } else {
      if (::dup2(source, target) < 0) give_up(report, errno);
      // Only a null device opened here is closed; a descriptor passed in may serve a later target
      // as well, such as one pipe for both output and errors.
      if (fds[target] < 0) ::close(source);
    }
  }
  // Comes after the loop above, which still needs the sources. `report` stays open for a failed
  // exec, and its close-on-exec flag closes it in a successful one.
  close_descriptors_except(report);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Dispositions are reset before the mask is cleared, so a signal let through by the new mask
  // meets its default action and not a handler copied from the parent.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp: a candidate that is missing or not searchable is skipped; a
  // refused one is remembered.
  int failure = ENOENT;
  bool refused = false;
  // execve returns only when it failed, so reaching the next line means errno holds the reason for
  // this candidate.
  for (const auto& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    if (errno == EACCES) {
      refused = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      failure = errno;
      break;
    }
  }
  // A refusal outranks a plain "not found": EACCES in one directory and ENOENT in the next report
  // EACCES. An error that broke off the loop is reported as it is.
  give_up(report, refused && failure == ENOENT ? EACCES : failure);
}

// Starts a child that gets SIGKILL when the calling thread ends. The error
// is the system's description, as posix_spawnp would give it.
Result<ChildProcess> fork_and_exec(const int (&fds)[3], char* const* argv, char* const* envp) {
  // Built before the fork because it allocates memory, which the child may not do.
  const std::vector<std::string> candidates = exec_candidates(argv[0]);
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) exec_child(parent, fds, report_write.get(), candidates, argv, envp);
  // The parent's own write end has to go first; while it is open, the read below would never see
  // the end of the pipe after a successful exec.
  report_write.reset();

  // The pipe closes at the exec; before it, the child writes why it failed.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  // A full error number means the exec failed, and the child is reaped here so that no zombie
  // stays behind. End of file, with `got` 0, means no failure was reported.
  ChildProcess child(pid);
  if (got == static_cast<ssize_t>(sizeof err)) {
    (void)child.wait();
    return fail(os_error_text(err));
  }
  return child;
}

}  // namespace

// The child held before is forgotten, neither killed nor reaped. The source is left with pid -1,
// for which wait and query answer ECHILD and signal answers false.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::signal(int sig) const {
  // Once reaped, the pid may belong to an unrelated process, so nothing is sent to it.
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  // The kernel hands out a status once; later calls get the stored one, whether wait or query did
  // the reaping.
  if (reaped_) return status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error_text(errno));
  }
  reaped_ = true;
  status_ = status;
  return status;
}

std::optional<int> ChildProcess::try_wait() {
  auto status = query();
  return status ? *status : std::nullopt;
}

Result<std::optional<int>> ChildProcess::query() {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  if (reaped_) return std::optional<int>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  // With WNOHANG, waitpid returns 0 while the child still runs, which becomes a successful result
  // holding no status.
  if (r != pid_) return std::optional<int>();
  reaped_ = true;
  status_ = status;
  return std::optional<int>(status);
}

Result<ChildProcess> spawn_process(const std::vector<std::string>& argv,
                                   const SpawnOptions& options) {
  if (argv.empty()) return fail(os_error_text(EINVAL));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from `argv`, which outlives the call; the const_cast only meets the C
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> env;
  char** envp = environ;
  if (!options.extra_env.empty()) {
    env_strings = merged_environment(options.extra_env);
    // Pointers are taken once env_strings is complete, since growing the vector could move the
    // strings. It is declared at function level so that they stay valid until the child is
    // started.
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  if (options.end_with_parent) return fork_and_exec(fds, args.data(), envp);

  SpawnAttr attr;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  // Without these flags the signal set and mask stored above would be ignored.
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  FileActions fa;
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0) {
      posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa.actions, fds[target], target);
    }
  }
  // File actions run in the order they were added, so this has to stay last: the sources above 2
  // must be duplicated before they are closed.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa.actions, &attr.attr, args.data(), envp);
  // posix_spawnp returns the error number itself; errno is not consulted.
  if (rc != 0) return fail(os_error_text(rc));
  return ChildProcess(pid);
}

bool CapturedRun::exited_zero() const {
  // A child ended by a signal has no exit code and counts as not zero.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<CapturedRun> run_and_capture(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnOptions options;
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  auto child = spawn_process(argv, options);
  if (!child) return fail(child.error());
  // Both write ends must be closed here, or the reads below would never reach end of file.
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read that returns 0 is reached even without data.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the finished stream drops out while the other one is
        // still read.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Waiting comes after the draining: a child blocked on a full pipe would never end.
  auto status = child->wait();
  if (!status) return fail(status.error());
  run.wait_status = *status;
  return run;
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<FoundProcess> find_own_processes(
    const std::vector<std::vector<std::string>>& command_lines) {
  std::map<std::string, size_t> wanted;
  size_t longest = 0;
  for (size_t i = 0; i < command_lines.size(); ++i) {
    const std::string text = cmdline_text(command_lines[i]);
    longest = std::max(longest, text.size());
    // emplace keeps the first entry, so a command line given twice is reported under its lower
    // index.
    wanted.emplace(text, i);
  }
  std::vector<FoundProcess> found;
  if (wanted.empty()) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes; this also keeps the stol below from failing on
    // other names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    auto text = read_whole_file(entry.path() / "cmdline", longest + 1);
    if (!text) continue;
    if (const auto it = wanted.find(*text); it != wanted.end()) {
      found.push_back({static_cast<pid_t>(std::stol(name)), it->second});
    }
  }
  return found;
}

bool kill_own_process(pid_t pid, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit) {
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that no such process exists, which counts as success; other errors leave its state
  // unknown and give false.
  if (opened < 0) return errno == ESRCH;
  UniqueFd pidfd(opened);
  // The descriptor holds on to the process found under that pid; looked at
  // once more now, it is still the one to stop unless it has ended already.
  const auto ended = [&](int timeout_ms) {
    // A process descriptor becomes readable when its process ends, so poll serves as a wait with a
    // limit; 0 just looks.
    pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  };
  // An ended process waiting to be reaped has an empty command line and fails the match too;
  // ended(0) tells it from a different process.
  if (!is_own_process_running(pid, cmdline_text(argv))) return ended(0);
  if (ended(0)) return true;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    // The process may end between the check and the signal; that is success as well.
    return errno == ESRCH;
  }
  return ended(static_cast<int>(limit.count()));
}

}  // namespace tv
