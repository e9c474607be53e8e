// Changing the settings while the program runs: the page's Save. A changed
// shortcut is checked, the hotkey is rebound (falling back to the shortcut in
// force when the new one cannot be bound), the record is saved with the
// shortcut actually in force, replaces the live settings, and the widget moves
// to its configured corner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/core.h"
#include "lib/commands.h"
#include "settings/settings.h"
#include "shell/app.h"

namespace tv {

// Nothing when the text (GTK accelerator notation, white space at both ends
// ignored) is acceptable as a new shortcut; otherwise the message for the user.
std::optional<std::string> validate_shortcut(std::string_view text);

// The whole change, on the calling thread (it waits for gsettings and the
// placement): the reply {"hotkeyNote", "hotkeyOk", "ok", "shortcut"}, or the
// save's error text. Calls are serialised: one runs at a time, so two can
// never leave two grabs or a file that differs from the live settings.
Result<json> apply_settings(shell::App& app, const CorePtr& core, Settings new_settings);

// The command: reads `newSettings` with the settings file's reader and runs
// apply_settings on the blocking pool.
Task<CommandAnswer> set_settings(CommandContext ctx);

}  // namespace tv
