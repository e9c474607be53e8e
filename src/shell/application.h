// Building and running the application on GTK 3 and WebKitGTK 4.1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"
#include "shell/app.h"
#include "shell/config.h"

namespace tv::shell {

// A facility added to the application at build time (the X11 global-shortcut
// facility, say); its set-up runs once while the application is built and
// typically registers its object in the registry.
struct Module {
  std::string name;
  std::function<Status(App& app)> setup;
};

struct AppOptions {
  AppConfig config;
  std::vector<Module> modules;
  // Runs once on the GUI thread when the loop is ready and every window of
  // the configuration exists (hidden, its page loading).
  std::function<void(App& app)> on_ready;
  CommandHandler commands;
  // The shared async runtime; it outlives the application.
  Runtime* runtime = nullptr;
};

// Settles how the page engine runs, in this process and in the page process
// it starts (which inherits the environment). Call while the process still
// has one thread, before build_app.
void prepare_page_engine();

// Initialises the toolkit on the calling thread (which becomes the GUI
// thread), runs the modules' set-up and prepares the windows. Fails with a
// text naming what failed (no display, a module's set-up).
Result<std::shared_ptr<App>> build_app(AppOptions options);

// Runs the event loop on the calling thread until the last window has been
// destroyed; gives the loop's exit code (0 then).
int run_event_loop(App& app);

}  // namespace tv::shell
