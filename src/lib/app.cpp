#include "lib/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "core/setup_job.h"
#include "engine/discovery.h"
#include "engine/transcriber.h"
#include "history/history.h"
#include "lib/app_config.h"
#include "lib/commands.h"
#include "lib/hotkey.h"
#include "lib/placement.h"
#include "platform/x11_shortcut.h"
#include "server/control_endpoint.h"
#include "settings/settings.h"
#include "shell/application.h"

namespace tv {

namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

// Ends the process with the code once both streams are flushed. Nothing is
// destroyed: the runtime's workers, the shortcut listener, the clipboard
// thread and GLib's threads are still running, and static destructors must
// not run under them.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Starts body on a new thread, with the given stack size (0: the default).
// A failure to start is the system's description, never an exception.
Result<pthread_t> start_thread(std::function<void()> body, size_t stack_bytes = 0) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  int rc = stack_bytes > 0 ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  (void)owned.release();  // the thread owns it now
  return thread;
}

enum class InstanceLock { Held, HeldElsewhere, Unavailable };

// One running program per user: an exclusive lock on a file in the data
// directory, held until the process ends. The descriptor is close-on-exec,
// so a recorder that outlives the program never keeps the lock.
InstanceLock take_instance_lock(std::string* why) {
  const auto path = data_dir() / "instance.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    *why = path.string() + ": " + os_error_text(errno);
    return InstanceLock::Unavailable;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
    *why = path.string() + ": " + os_error_text(errno);
    return InstanceLock::Unavailable;
  }
  (void)fd.release();  // held for the life of the process
  return InstanceLock::Held;
}

// The configuration is built on a thread with a large stack (the page-file
// table is big) and waited for.
Result<shell::AppConfig> build_config_on_large_stack() {
  std::optional<shell::AppConfig> config;
  std::string error;
  auto thread = start_thread(
      [&] {
        try {
          config = build_app_config();
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      kConfigThreadStack);
  if (!thread) return fail("cannot start the configuration thread: " + thread.error());
  pthread_join(*thread, nullptr);
  if (!config) return fail("building the configuration failed: " + error);
  return std::move(*config);
}

// The X11 global-shortcut facility, with its listener thread, registered for
// the start-up binding; every press looks the Core up (none before start-up
// has built it).
shell::Module global_shortcut_module() {
  return {"global-shortcut", [](shell::App& app) -> Status {
            app.registry().manage<GlobalShortcuts>(std::make_shared<GlobalShortcuts>(
                [&app](const std::string& shortcut, KeyState state) {
                  on_hotkey(app.registry().state<Core>(), shortcut, state);
                }));
            return {};
          }};
}

// Whether the engine can transcribe now: an interpreter, its import of the
// engine, the model in the cache; the first failed test ends the check.
bool engine_complete(const std::string& model) {
  const auto python = find_python();
  return python && python_can_import_engine(*python) && model_is_cached(model);
}

// The engine check and, when it fails, the delayed provisioning. The import
// test can take up to 120 s, so it runs here and never on the GUI thread.
void check_engine_in_background(const CorePtr& core, const std::string& model) {
  auto started = start_thread([core, model] {
    if (!engine_complete(model)) delayed_background_setup(core);
  });
  if (!started) {
    log_line("cannot start the speech engine check: " + started.error());
    return;
  }
  pthread_detach(*started);
}

// The settings as loaded, written back at once so that the file holds every
// key; a file that exists but was rejected is left for the user to mend (only
// an explicit save replaces it).
Settings load_and_write_back_settings() {
  LoadedSettings loaded = load_settings_with_state();
  if (loaded.state == FileState::Rejected) {
    log_line("settings.json could not be read; using the defaults (the file is kept)");
  } else {
    (void)save_settings(loaded.settings);
  }
  return std::move(loaded.settings);
}

}  // namespace

void setup_app(shell::App& app) {
  const Settings settings = load_and_write_back_settings();

  if (auto script = ensure_transcriber_script(); !script) log_line(script.error());

  (void)recover_interrupted();

  // The application lives until the process ends; the Core only borrows it.
  std::shared_ptr<AppHandle> handle(std::shared_ptr<void>(), static_cast<AppHandle*>(&app));
  CorePtr core = make_core(app.runtime(), std::move(handle), settings);
  app.registry().manage<Core>(core);

  spawn_detached(app.runtime(), serve_control_endpoint(core, settings.port));

  if (auto shortcuts = app.registry().state<GlobalShortcuts>()) {
    bind_hotkey_at_startup(settings, *shortcuts);
  } else {
    log_line("hotkey: the global-shortcut facility is missing");
  }

  place_widget_window(app, settings.widgetMargin, settings.widgetCorner);
  if (app.has_window("widget")) (void)app.show("widget");

  check_engine_in_background(core, settings.model);
}

[[noreturn]] void run_app() {
  // Still the only thread here.
  shell::prepare_page_engine();
  std::string why;
  switch (take_instance_lock(&why)) {
    case InstanceLock::Held:
      break;
    case InstanceLock::HeldElsewhere:
      log_line("Tellanvoss is already running");
      end_process(1);
    case InstanceLock::Unavailable:
      log_line("instance lock " + why + "; starting without the single-instance guard");
      break;
  }

  auto config = build_config_on_large_stack();
  if (!config) {
    write_stderr_line("error while building the Tellanvoss configuration: " + config.error());
    end_process(1);
  }

  // Never destroyed (see end_process).
  Runtime* runtime = std::make_unique<Runtime>().release();

  shell::AppOptions options;
  options.config = std::move(*config);
  options.modules.push_back(global_shortcut_module());
  options.on_ready = setup_app;
  options.commands = dispatch_command;
  options.runtime = runtime;

  auto app = shell::build_app(std::move(options));
  if (!app) {
    write_stderr_line("error while running Tellanvoss: " + app.error());
    end_process(1);
  }
  end_process(shell::run_event_loop(**app));
}

}  // namespace tv
