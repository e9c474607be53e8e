/*
 * Installs the speech engine and its model while a lock file keeps a second setup out. The
 * background job and the command-line path both take that lock first and hold it until they
 * finish. A holder shows itself in two ways: an flock on the open file, and a modification time
 * that a refresher thread keeps recent. Taking and removing the file both happen under a separate
 * guard flock. Progress goes to the log and, for the job, also to the shared status and the
 * windows.
 */
#include "core/setup_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "engine/discovery.h"
#include "engine/install.h"
#include "settings/settings.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

const std::string kLockHeld = "another Tellanvoss setup is already running \u2014 let it finish";

// Holds an exclusive flock on the guard file beside setup.lock.
class AcquireGuard {
 public:
  explicit AcquireGuard(const fs::path& dir)
      : fd_(::open((dir / "setup.lock.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_.valid()) {
      // A signal can interrupt the blocking flock, so EINTR repeats the wait.
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // The fd closes, which releases the flock.

 private:
  UniqueFd fd_;
};

// Exclusive creation of the lock file. The holder also keeps an flock on
// it, so a live holder is recognised whatever its file's age says (after a
// suspend, or a step of the wall clock).
UniqueFd create_lock_file(const fs::path& path) {
  // O_EXCL makes the open fail when the file exists, so a valid descriptor means this call created
  // it. O_CLOEXEC keeps programs started during the setup from inheriting the descriptor and with
  // it the flock.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.valid()) (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  return fd;
}

// Whether a process holds the flock of the existing lock file.
bool holder_alive(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  // The probe does not wait: EWOULDBLOCK means someone else has the flock. If the probe gets it
  // instead, closing fd on return gives it back.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool lock_is_stale(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  // A time in the future means the clock was set back; without this test the file would look fresh
  // until the clock caught up and the full hour had passed.
  if (mtime > now) return true;
  // The limit itself is not yet stale: an age of 3600 s keeps the lock, 3601 s does not.
  return now - mtime > kSetupLockStaleAfter;
}

std::optional<fs::path> installed_engine() {
  // Finding an interpreter is not enough; it must also import the engine, otherwise the caller
  // installs one.
  if (auto python = find_python(); python && python_can_import_engine(*python)) return python;
  return std::nullopt;
}

std::string model_present_step(const std::string& model) {
  return "model '" + model + "' already downloaded";
}
std::string model_download_step(const std::string& model) {
  return "downloading the '" + model + "' model (~460 MB, this is the slow part)";
}

// The shared course of the job and the command-line setup with the model:
// engine (found or installed), then the model. Gives the interpreter.
Result<fs::path> provision(const std::string& model, const ProgressFn& progress) {
  fs::path python;
  if (auto found = installed_engine()) {
    progress("speech engine already installed");
    python = *found;
  } else {
    auto installed = install_speech_engine(progress);
    if (!installed) return fail(installed.error());
    python = *installed;
  }
  // Checked whichever way the engine was obtained, so an installed engine with a missing model
  // costs only the download. The engine comes first because the download needs its interpreter.
  if (model_is_cached(model)) {
    progress(model_present_step(model));
  } else {
    progress(model_download_step(model));
    if (auto downloaded = download_model(python, model); !downloaded) {
      return fail(downloaded.error());
    }
  }
  progress("ready");
  return python;
}

}  // namespace

SetupLock::SetupLock(fs::path path, UniqueFd file, std::chrono::milliseconds refresh)
    : path_(std::move(path)), file_(std::move(file)) {
  // Started in the body, when the mutex, condition variable and flag it uses exist. If the thread
  // cannot start, the constructor throws and the destructor does not run, which is why
  // acquire_setup_lock removes the file itself.
  refresher_ = std::thread([this, refresh] { refresh_loop(refresh); });
}

SetupLock::~SetupLock() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The refresher is joined before the guard is taken and before file_ closes, so it cannot touch
  // a closed descriptor.
  if (refresher_.joinable()) refresher_.join();
  AcquireGuard guard(path_.parent_path());
  // Under the guard no starter can swap the file between the check and the unlink. A file put
  // there by a later holder has another inode and is left alone.
  if (still_ours()) ::unlink(path_.c_str());
}

bool SetupLock::still_ours() const {
  struct stat at_path {
  }, held{};
  return ::stat(path_.c_str(), &at_path) == 0 && ::fstat(file_.get(), &held) == 0 &&
         at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
}

void SetupLock::refresh_loop(std::chrono::milliseconds every) {
  std::unique_lock<std::mutex> hold(lock_);
  // wait_for returns false on a timeout, which leads to a refresh, and true once stopping_ is set,
  // which ends the loop without waiting out the interval.
  while (!wake_.wait_for(hold, every, [this] { return stopping_; })) {
    if (still_ours()) ::futimens(file_.get(), nullptr);
  }
}

fs::path setup_lock_path() { return data_dir() / "setup.lock"; }
fs::path setup_log_path() { return data_dir() / "setup.log"; }

std::unique_ptr<SetupLock> acquire_setup_lock(std::chrono::milliseconds refresh) {
  const fs::path dir = data_dir();
  if (!create_dirs(dir)) return nullptr;
  const fs::path path = dir / "setup.lock";
  AcquireGuard guard(dir);
  UniqueFd created = create_lock_file(path);
  if (!created.valid()) {
    // Replacement needs both no live holder and an old file: without a holder, a file aged 10
    // minutes still refuses the lock, while one aged 61 minutes is removed.
    if (holder_alive(path) || !lock_is_stale(path)) return nullptr;
    if (::unlink(path.c_str()) != 0) return nullptr;
    created = create_lock_file(path);
    if (!created.valid()) return nullptr;
  }
  try {
    return std::make_unique<SetupLock>(path, std::move(created), refresh);
  } catch (const std::system_error&) {
    // No refresher thread: give the lock up at once.
    ::unlink(path.c_str());
    return nullptr;
  }
}

void append_setup_log(const std::string& line) {
  const fs::path path = setup_log_path();  // data_dir() creates the directory
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  // Text and newline go out in one appending write, so lines from different writers do not mix.
  const std::string text = line + "\n";
  (void)!::write(fd.get(), text.data(), text.size());
}

void log_setup_line(const std::string& line) { append_setup_log(line); }

void emit_setup_event(const std::shared_ptr<AppHandle>& app, const json& payload) {
  if (!app) return;
  // A failing window event must not end the setup; an exception leaving the job's thread would
  // terminate the process.
  try {
    app->emit_all("tv-setup", payload);
  } catch (const std::exception&) {
  }
}

void set_setup_step(Core& core, const std::string& text) {
  {
    // The status is stored before the event goes out, so a window that asks for it on receiving
    // the event finds this step. The lock is released before the file and window work.
    std::lock_guard<std::mutex> hold(core.setup_lock);
    core.setup_status = SetupStatus{true, text, std::nullopt};
  }
  append_setup_log(text);
  emit_setup_event(core.app, json{{"running", true}, {"step", text}});
}

void run_setup_job(std::unique_ptr<SetupLock> lock, std::string model, CorePtr core) {
  set_setup_step(*core, "starting");
  auto outcome = provision(model, [&](const std::string& text) { set_setup_step(*core, text); });
  json end;
  {
    std::lock_guard<std::mutex> hold(core->setup_lock);
    SetupStatus& status = core->setup_status;
    status.running = false;
    if (outcome) {
      status.step = "ready";
      status.error.reset();
      append_setup_log("speech engine ready: " + outcome->string());
    } else {
      status.step = "failed";
      status.error = outcome.error();
      append_setup_log("FAILED: " + outcome.error());
    }
    // Built under the same lock as the change, so the event matches the stored status; it is sent
    // after the lock is released.
    end = json{{"error", status.error ? json(*status.error) : json(nullptr)},
               {"running", false},
               {"step", status.step}};
  }
  emit_setup_event(core->app, end);
  core.reset();
  // Released last, so no other setup can begin before the final event has been sent.
  lock.reset();
}

bool start_setup_job(const CorePtr& core) {
  auto lock = acquire_setup_lock();
  if (!lock) return false;
  const std::string model = settings_snapshot(*core).model;
  try {
    // The detached thread owns the lock, its own copy of the model name and a reference to the
    // core, so all three outlive this call. Later settings changes do not affect a running job.
    std::thread(run_setup_job, std::move(lock), model, core).detach();
  } catch (const std::system_error&) {
    return false;  // the lock went with the arguments and is released
  }
  return true;
}

void delayed_background_setup(CorePtr core) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (start_setup_job(core)) {
    log_line("finishing speech engine setup in the background");
  }
}

void print_and_log_progress(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is block-buffered, so each line is flushed to appear as it happens.
  std::fflush(stdout);
  append_setup_log(text);
}

void no_progress(const std::string&) {}

Result<std::string> cli_setup_stt(bool with_model) {
  // Output piped into a reader that quits early (`| head`) must not end the
  // process while it holds the setup lock.
  ignore_broken_pipes();
  auto lock = acquire_setup_lock();
  if (!lock) return fail(kLockHeld);
  if (with_model) {
    const std::string model = load_settings().model;
    auto python = provision(model, print_and_log_progress);
    if (!python) return fail(python.error());
    return "speech engine ready: " + python->string();
  }
  // Without the model the shared course is skipped: an engine that imports ends the setup here,
  // otherwise it is installed silently and no model is looked for.
  if (auto found = installed_engine()) return "already installed: " + found->string();
  auto installed = install_speech_engine(no_progress);
  if (!installed) return fail(installed.error());
  return "speech engine installed: " + installed->string();
}

}  // namespace tv
