// The shell's own commands as the pages see them: names of the form
// "shell:<module>|<command>", the permission check against the
// configuration's command table and capabilities, and the arguments of the
// two commands this shell carries out (event listen and unlisten).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shell/config.h"

namespace tv::shell {

inline constexpr std::string_view kShellPrefix = "shell:";

struct ShellName {
  std::string module;
  std::string command;
};

// "shell:event|listen" -> {event, listen}; none when `name` is not of that form.
std::optional<ShellName> parse_shell_name(std::string_view name);

enum class ShellAccess { Granted, NotGranted, Unknown };

// Whether the window labelled `window` may call the command: it must be in
// the command table, in its module's default set, and that module must be
// granted to the window by a capability.
ShellAccess shell_command_access(const AppConfig& config, const ShellName& name,
                                 std::string_view window);

// How many of the table's commands a capability grants, by module.
size_t granted_count(const AppConfig& config, std::string_view module, std::string_view window);

struct ListenArgs {
  std::string event;
  uint64_t handler = 0;
};
struct UnlistenArgs {
  std::string event;
  uint64_t event_id = 0;
};

// {event, target: {kind: "Any"}, handler}; a missing target means any.
Result<ListenArgs> read_listen_args(const json& args, std::string_view command);
// {event, eventId}
Result<UnlistenArgs> read_unlisten_args(const json& args, std::string_view command);

// "invalid args `{key}` for command `{command}`: {reason}"
Error invalid_args(std::string_view key, std::string_view command, const std::string& reason);

}  // namespace tv::shell
