// The page-to-native commands: one table row per command, with where it runs
// (at once on the GUI thread, or as a task on the async runtime).
#pragma once

#include <string_view>

#include "shell/app.h"

namespace tv {

// Handles one page call; false for a name that is not one of the program's
// commands (the shell then rejects it).
bool dispatch_command(shell::App& app, shell::CommandCall& call);

// Shows, unminimizes and focuses the window; a closed window does nothing.
void show_window(shell::App& app, std::string_view label);

}  // namespace tv
