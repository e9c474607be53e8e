// The executable's command line: the two one-shot tasks (the speech-engine
// setup in the terminal, the login autostart entry), the toolkit's display
// backend, and the process state a start may inherit from its parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Puts right what a parent may hand down: descriptors 0, 1 and 2 that are
// closed are opened on the null device (else the next file opened would take
// the number and receive the log), SIGCHLD gets its default action back (an
// inherited "ignore" makes every wait for a child fail), SIGPIPE is ignored,
// and the signal mask is cleared.
void reset_inherited_process_state();

// Any argument is exactly "--with-model".
bool args_have_with_model_flag(const std::vector<std::string>& args);

// What followed `--autostart`, as the usage line shows it: None, or
// Some("...") with backslash, double quote, tab, line feed, carriage return
// and NUL escaped by a backslash, and every control, format, private-use,
// unassigned or separator character (but the plain space) and every
// combining mark written as \u{hex}.
std::string usage_placeholder(const std::optional<std::string_view>& argument);

// Runs the one-shot task the arguments (program name excluded) ask for and
// gives its exit status; none when the application is to start. Sets
// GDK_BACKEND to "x11" unless TELLANVOSS_NATIVE_WAYLAND is set (valid
// UTF-8), after the setup and before the autostart task. An argument that is
// not valid UTF-8 never matches an option.
std::optional<int> run_command_line(const std::vector<std::string>& args);

}  // namespace tv
