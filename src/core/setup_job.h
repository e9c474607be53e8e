// Provisioning the speech engine as a background job or from the command
// line, one at a time per user across processes (setup.lock), with its log
// (setup.log), its SetupStatus and its `tv-setup` progress events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "core/core.h"

namespace tv {

constexpr std::chrono::seconds kSetupLockStaleAfter{3600};
constexpr std::chrono::seconds kSetupLockRefreshEvery{60};

// The held setup lock. While held, its file's modification time is
// refreshed periodically, so that a long installation is never judged
// stale; on release the file is removed only if it is still the one this
// holder created.
class SetupLock {
 public:
  // `file` stays open while the lock is held, so its inode cannot be reused
  // by another lock file and "still ours" is a plain identity check.
  SetupLock(std::filesystem::path path, UniqueFd file, std::chrono::milliseconds refresh);
  ~SetupLock();
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void refresh_loop(std::chrono::milliseconds every);
  bool still_ours() const;

  std::filesystem::path path_;
  UniqueFd file_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread refresher_;
};

std::filesystem::path setup_lock_path();
std::filesystem::path setup_log_path();

// The lock, or none when it is held elsewhere or cannot be taken. Two
// starters are serialised (flock on a guard file beside it), so they cannot
// both judge one lock stale.
std::unique_ptr<SetupLock> acquire_setup_lock(
    std::chrono::milliseconds refresh = kSetupLockRefreshEvery);

// Appends one line to setup.log; every failure is ignored.
void append_setup_log(const std::string& line);
void log_setup_line(const std::string& line);

void emit_setup_event(const std::shared_ptr<AppHandle>& app, const json& payload);
void set_setup_step(Core& core, const std::string& text);

// The job's body on its own thread.
void run_setup_job(std::unique_ptr<SetupLock> lock, std::string model, CorePtr core);
// Takes the lock and starts the job on a new thread; false when the lock
// was not taken (or the thread could not start).
bool start_setup_job(const CorePtr& core);
// Waits 2 s, then starts the job and says so on standard error.
void delayed_background_setup(CorePtr core);

// The command-line setup: the final message or the error text.
Result<std::string> cli_setup_stt(bool with_model);
void print_and_log_progress(const std::string& text);
void no_progress(const std::string& text);

}  // namespace tv
