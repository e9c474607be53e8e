// The page-to-native commands: one table row per command, with where it runs
// (at once on the GUI thread, on the blocking pool one at a time in call
// order, or as a task on the async runtime).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/core.h"
#include "shell/app.h"

namespace tv {

// Handles one page call; false for a name that is not one of the program's
// commands (the shell then rejects it).
bool dispatch_command(shell::App& app, shell::CommandCall& call);

// Shows, unminimizes and focuses the window; a window that was closed is
// built again first.
void show_window(shell::App& app, std::string_view label);

// How long a paste from one of the program's own windows waits for another
// window to take the focus that window gives up.
inline constexpr std::chrono::milliseconds kFocusHandoverLimit{2000};

// The answer of a paste for which no other window took the focus.
inline constexpr std::string_view kNoWindowToPasteInto =
    "nothing was pasted: no other window has the keyboard focus (the text is on the clipboard)";

// One call as a command's handler sees it: the application, the shared core,
// the command's name, its arguments as the page sent them, and the label of
// the calling window.
struct CommandContext {
  shell::App* app = nullptr;
  CorePtr core;
  std::string name;
  json args;
  std::string window;
};

// What a command answers: the result as compact JSON text, or (ok false) the
// error text the page's promise is rejected with.
struct CommandAnswer {
  bool ok = false;
  std::string text;
};
CommandAnswer answer_value(const json& value);
CommandAnswer answer_value(const ordered_json& value);
CommandAnswer answer_error(std::string text);

// Reading arguments by their JSON types; nothing here throws. An error is the
// whole argument error: "invalid args `{key}` for command `{name}`: {reason}",
// the reason being "command {name} missing required key {key}" for a key that
// is not there (also when no arguments came at all) and the JSON reader's
// message for a value of the wrong type, or for arguments that are not an
// object.
Result<const json*> value_arg(const CommandContext& ctx, std::string_view key);
Result<std::string> text_arg(const CommandContext& ctx, std::string_view key);
Result<bool> bool_arg(const CommandContext& ctx, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Runs work on the async runtime's blocking pool and awaits its answer
// without holding a runtime worker. A job the pool drops unrun (the runtime
// is stopping) answers that the command was cancelled.
Task<CommandAnswer> answer_from_blocking_pool(shell::App* app, std::string command,
                                              std::function<CommandAnswer()> work);

}  // namespace tv
