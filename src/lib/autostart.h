// The login autostart entry: tellanvoss.desktop in the user's XDG autostart
// directory, written or removed on request. Nothing is kept about it; its
// state is whether something exists at the entry path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tv {

// $HOME/.config/autostart/tellanvoss.desktop; relative to the working
// directory when HOME is unset, empty or not valid UTF-8.
std::filesystem::path autostart_entry_path();

// Something exists at the entry path (links followed; a directory counts).
bool autostart_enabled();

// Enabling writes the entry whole; disabling removes it (no entry is fine).
Status write_or_remove_autostart_entry(bool enabled);

// Writes or removes, then reports the state read back from the file system.
Result<bool> set_autostart_and_report(bool enabled);

// The executable as the Exec value: one argument, quoted when it holds a
// reserved character, "%" doubled, and written with the desktop-entry
// string escapes, so that GLib's parser gives back exactly this path and no
// byte of it can end the line.
std::string desktop_exec_value(std::string_view path);

// The nine lines of the entry for an executable path.
std::string autostart_entry_text(std::string_view executable);

}  // namespace tv
