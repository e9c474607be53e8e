// The global hotkey: an X11 global shortcut, or in a Wayland session a GNOME
// custom keybinding (written with gsettings) that posts to the control
// endpoint's /toggle.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/core.h"
#include "platform/x11_shortcut.h"
#include "settings/settings.h"

namespace tv {

inline constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kKeybindingPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tellanvoss/";

// The GNOME path is chosen while WAYLAND_DISPLAY is set (valid UTF-8, the
// empty value included).
bool use_gnome_hotkey();

// Runs gsettings with the arguments (no shell, input from the null device);
// its standard output, or "gsettings: {}" / "gsettings {args}: {stderr}".
Result<std::string> run_gsettings(const std::vector<std::string>& args);

// The list text with our keybinding path added ("@as []" or "[]" become a
// one-element list; otherwise our path goes last).
std::string keybindings_with_ours(const std::string& gsettings_output);

// Writes (or rewrites) the GNOME custom keybinding for the settings'
// shortcut and port; refused outside GNOME.
Status bind_gnome_hotkey(const Settings& settings);

// The X11 facility's handler: every press spawns one toggle and returns.
void on_hotkey(const CorePtr& core, const std::string& shortcut, KeyState state);

// The start-up binding: GNOME keybinding or X11 registration of the stored
// shortcut with white space around it removed, logged either way; start-up
// goes on.
void bind_hotkey_at_startup(const Settings& settings, GlobalShortcuts& shortcuts);

}  // namespace tv
