#include "engine/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace tv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTailLines = 6;
// The pause between two looks at the child grows from the first to the last
// value, so that a quick command is seen at once and a slow one costs little.
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(150);

fs::path temporary_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

// The output file, created fresh for this run only. A leftover of our own
// (or anything else at that name) is removed first; the exclusive, no-follow
// creation then makes sure no planted link or file is written through.
Result<UniqueFd> create_output_file(const fs::path& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(os_error_text(errno));
  return fd;
}

// Everything the command wrote, read back through our own descriptor.
std::string read_back(int fd) {
  std::string data;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return is_valid_utf8(data) ? data : std::string();
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

Clock::time_point deadline_after(uint64_t seconds) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

fs::path runner_output_path() {
  return temporary_dir() / ("tellanvoss-run-" + std::to_string(::getpid()) + "-ThreadId(" +
                            std::to_string(::gettid()) + ").log");
}

Result<RunOutcome> run_with_timeout(const Command& command, uint64_t limit_seconds,
                                    const std::string& label) {
  const fs::path path = runner_output_path();
  auto out = create_output_file(path);
  if (!out) return fail(with_prefix(label, out.error()));

  struct RemoveOnExit {
    const fs::path& path;
    ~RemoveOnExit() { remove_quietly(path); }
  } remove_file{path};

  UniqueFd err(::fcntl(out->get(), F_DUPFD_CLOEXEC, 0));
  if (!err.valid()) return fail(with_prefix(label, os_error_text(errno)));

  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  SpawnOptions options;
  options.stdout_fd = out->get();
  options.stderr_fd = err.get();
  options.extra_env = command.extra_env;
  auto child = spawn_process(argv, options);
  if (!child) return fail(with_prefix(label, child.error()));

  const auto ended = wait_until(*child, deadline_after(limit_seconds));
  if (!ended) return fail(with_prefix(label, ended.error()));
  const auto& status = *ended;
  if (!status) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return fail(label + ": gave up after " + std::to_string(limit_seconds) + "s");
  }
  return RunOutcome{.output = read_back(out->get()), .success = exited_zero(*status)};
}

Result<std::optional<int>> wait_until(ChildProcess& child, Clock::time_point deadline) {
  if (auto status = child.query(); !status || *status) return status;
  // A process descriptor turns readable the moment the child ends, so the
  // wait costs no polling delay; without one (an old kernel) the child is
  // looked at with growing pauses.
  if (UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0))); pidfd.valid()) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ended{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
      const int timeout =
          left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      const int ready = ::poll(&ended, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;  // fall back to looking with pauses
      if (auto status = child.query(); !status || *status) return status;
      if (Clock::now() >= deadline) return std::optional<int>();
    }
  }
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  for (;;) {
    if (auto status = child.query(); !status || *status) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
  }
}

std::string tail_output_lines(std::string_view output) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    const size_t next = end == std::string_view::npos ? output.size() : end + 1;
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (end < output.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) kept.push_back(line);
    start = next;
  }
  const size_t first = kept.size() > kTailLines ? kept.size() - kTailLines : 0;
  std::string tail;
  for (size_t i = first; i < kept.size(); ++i) {
    if (i > first) tail += '\n';
    tail.append(kept[i]);
  }
  return tail;
}

}  // namespace tv
