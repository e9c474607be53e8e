/*
 * Runs the embedded Python script on a WAV file and turns its JSON answer into a transcript or an
 * error. run_transcriber derives a time limit and hands over to run_transcriber_within, which
 * passes the work to run_blocking and awaits it. There transcribe_blocking finds Python, brings
 * the script file up to date and spawns the child; collect drains its two pipes and reaps it, and
 * transcript_from_output reads the result. Exceptions on the way are caught and become the same
 * kind of error as any other failure.
 */
#include "engine/transcriber.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>

#include "common/files.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "engine/discovery.h"
#include "engine/runner.h"
#include "settings/settings.h"

namespace tv::embedded {
// Without extern, a const at namespace scope would be private to this source file and need its
// value here.
extern const std::string_view transcribe_py;
}

namespace tv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBaseLimitSeconds = 45;
constexpr const char* kNoEngine =
    "the speech engine is still being set up — open Settings to see how far it has got";

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC is set at creation, so a child started by another thread in between does not keep an
  // end across its exec. A stray write end would stop collect from seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// When timed_out is set, out and err hold only what had arrived by then, and transcribe_blocking
// leaves them unused.
struct Collected {
  bool timed_out = false;
  std::string out;
  std::string err;
};

int poll_timeout_ms(Clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would make poll return at once and
  // the loop spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // poll takes an int, while deadline_after can give the largest time point there is; a clamped
  // wait just means another round.
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Reads both streams to their end and reaps the child, all before the
// deadline. Past it the child is killed and reaped; whatever it started in
// turn may still hold the pipes, so they are not read any further.
Result<Collected> collect(ChildProcess& child, UniqueFd out, UniqueFd err,
                          Clock::time_point deadline) {
  Collected got;
  // fds and sinks share their index: 0 is standard output, 1 is standard error.
  UniqueFd* fds[2] = {&out, &err};
  std::string* sinks[2] = {&got.out, &got.err};
  auto give_up = [&] {
    (void)child.signal(SIGKILL);
    (void)child.wait();
  };
  // Both streams are polled together, because reading one to its end first could leave the child
  // blocked on the other's full pipe.
  while (out.valid() || err.valid()) {
    pollfd waits[2];
    nfds_t count = 0;
    size_t which[2];
    for (size_t i = 0; i < 2; ++i) {
      // A closed stream is left out, so slots and streams can differ: with standard output closed,
      // standard error sits in waits[0] and which[0] is 1.
      if (!fds[i]->valid()) continue;
      waits[count] = pollfd{.fd = fds[i]->get(), .events = POLLIN, .revents = 0};
      which[count++] = i;
    }
    const int ready = ::poll(waits, count, poll_timeout_ms(deadline));
    // A child that never stops writing is held to the limit as well.
    if (Clock::now() >= deadline) {
      give_up();
      got.timed_out = true;
      return got;
    }
    if (ready < 0 && errno != EINTR) {
      // Saved first, since killing and reaping the child may change errno.
      const int e = errno;
      give_up();
      return fail(os_error_text(e));
    }
    if (ready <= 0) continue;
    for (nfds_t k = 0; k < count; ++k) {
      // Any event counts, not only POLLIN: a closed write end may show up as POLLHUP alone, and
      // the read then returns 0.
      if (waits[k].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(waits[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[which[k]]->reset();
      }
    }
  }
  // Two closed streams do not mean an ended child, which may close them and run on, so the wait is
  // held to the same deadline.
  const auto ended = wait_until(child, deadline);
  if (!ended) return fail(ended.error());
  if (!*ended) {
    give_up();
    got.timed_out = true;
  }
  return got;
}

Result<std::string> transcribe_blocking(const fs::path& wav, const std::string& model,
                                        uint64_t limit_seconds) {
  const auto python = find_python();
  if (!python) return fail(kNoEngine);
  auto script = ensure_transcriber_script();
  if (!script) return fail(script.error());

  auto out = make_pipe();
  if (!out) return fail(with_prefix("transcriber", out.error()));
  auto err = make_pipe();
  if (!err) return fail(with_prefix("transcriber", err.error()));

  SpawnOptions options;
  // The child gets only the write ends, one for each stream, so that messages on standard error
  // cannot mix with the JSON on standard output.
  options.stdout_fd = out->write.get();
  options.stderr_fd = err->write.get();
  options.extra_env = {"TELLANVOSS_MODEL=" + model};
  auto child = spawn_process({python->string(), script->string(), wav.string()}, options);
  if (!child) return fail(with_prefix("transcriber", child.error()));
  // The limit counts from here, so the time spent on finding Python and writing the script is not
  // taken from it.
  const auto deadline = deadline_after(limit_seconds);
  // The parent's own write ends must be closed before collect: while they are open the pipes never
  // reach their end, and each run would last until the deadline.
  out->write.reset();
  err->write.reset();

  auto got = collect(*child, std::move(out->read), std::move(err->read), deadline);
  if (!got) return fail(with_prefix("transcriber", got.error()));
  if (got->timed_out) {
    return fail("transcriber timed out after " + std::to_string(limit_seconds) + "s");
  }
  return transcript_from_output(got->out, got->err);
}

// The member `key` of an object when it is a text, else null.
const json* text_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  // The pointer leads into value and is good only as long as that object lives unchanged.
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string_view transcriber_script() { return embedded::transcribe_py; }

Result<fs::path> ensure_transcriber_script() {
  const fs::path dir = config_dir();
  if (auto made = create_dirs(dir); !made) return fail(made.error());
  const fs::path path = dir / "transcribe.py";
  // A missing, unreadable or differing file is written anew, so changes made to it by hand last
  // only until the next call.
  if (auto current = read_whole_file(path); current && *current == transcriber_script()) {
    return path;
  }
  // Written beside and renamed over it, so that a transcription starting
  // meanwhile reads either the old script or the new one, whole.
  const fs::path partial = dir / ("transcribe.py." + std::to_string(::getpid()) + "-" +
                                  std::to_string(::gettid()) + ".tmp");
  // The process and thread ids in the name keep two simultaneous writers from sharing one partial
  // file.
  if (auto written = write_whole_file(partial, transcriber_script()); !written) {
    remove_quietly(partial);
    return fail(with_prefix("write transcribe.py", written.error()));
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int e = errno;
    remove_quietly(partial);
    return fail(with_prefix("write transcribe.py", os_error_text(e)));
  }
  return path;
}

// Whole-number division rounds down: 60 s give 15 + 45 = 60, 10 s give 2 + 45 = 47, and 0 still
// leaves 45.
uint64_t transcriber_limit_seconds(uint64_t seconds) { return seconds / 4 + kBaseLimitSeconds; }

Result<std::string> transcript_from_output(std::string_view out, std::string_view err) {
  const std::string out_text = to_valid_utf8(out);
  // stripped is a view into out_text, which therefore has to stay alive until the function
  // returns.
  const std::string_view stripped = trim_white_space(out_text);
  auto value = parse_json_strict(stripped);
  if (!value) {
    return fail("transcriber returned garbage: " + std::string(stripped) + " " +
                to_valid_utf8(err));
  }
  const json& v = *value;
  if (v.is_object()) {
    const auto ok = v.find("ok");
    // Only a boolean true counts as success; "ok": 1 or "ok": "true" goes on to the error path.
    if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) {
      const json* text = text_member(v, "text");
      // Success without a text member gives an empty transcript, not an error.
      return text ? text->get<std::string>() : std::string();
    }
  }
  // JSON that is no object, such as [1], also arrives here; text_member then gives null and the
  // general message is used.
  const json* error = text_member(v, "error");
  std::string message = error ? error->get<std::string>() : "transcription failed";
  const json* hint = text_member(v, "hint");
  // An error "no model" with the hint "download it" becomes "no model — download it"; an empty
  // hint adds nothing.
  if (hint && !hint->get<std::string>().empty()) message += " — " + hint->get<std::string>();
  return fail(std::move(message));
}

Task<Result<std::string>> run_transcriber(Runtime& rt, fs::path wav, std::string model,
                                          uint64_t seconds) {
  // Not a coroutine itself: it returns the other function's task, so wav and model move straight
  // into that frame.
  return run_transcriber_within(rt, std::move(wav), std::move(model),
                                transcriber_limit_seconds(seconds));
}

Task<Result<std::string>> run_transcriber_within(Runtime& rt, fs::path wav, std::string model,
                                                 uint64_t limit_seconds) {
  try {
    // This frame's parameters outlive the wait. (Named callable and
    // awaitable: see run_blocking.)
    auto job = [&wav, &model, limit_seconds]() -> Result<std::string> {
      // Catches what the blocking work throws inside the job itself; the outer handler covers
      // run_blocking and the await.
      try {
        return transcribe_blocking(wav, model, limit_seconds);
      } catch (const std::exception& e) {
        return fail(with_prefix("transcriber", e.what()));
      }
    };
    auto waiting = run_blocking(rt, std::move(job));
    co_return co_await std::move(waiting);
  } catch (const std::exception& e) {
    co_return fail(with_prefix("transcriber", e.what()));
  }
}

}  // namespace tv
