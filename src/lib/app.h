// The desktop application: construction on the web-view shell and the
// one-time start-up sequence.
#pragma once

#include "shell/app.h"

namespace tv {

// Builds the application and runs its event loop; ends the process with the
// loop's exit code. Never returns.
[[noreturn]] void run_app();

// The start-up sequence, run once on the GUI thread when the windows exist.
void setup_app(shell::App& app);

}  // namespace tv
