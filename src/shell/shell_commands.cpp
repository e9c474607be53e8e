/*
 * Decides whether a window may call a shell command and reads the arguments of listen and unlisten
 * out of JSON. A full name is split by parse_shell_name, and the result is looked up by
 * shell_command_access in the configuration's command table and capabilities. The argument readers
 * are built on member, which finds a required key, and on event_name and callback_id, which check
 * its type; the first failure is returned in the wording of invalid_args. Nothing here holds
 * state: each answer depends on the arguments alone.
 */
#include "shell/shell_commands.h"

#include <algorithm>

namespace tv::shell {
namespace {

// One capability must list both the window and the module. If one lists only the window and
// another only the module, the two together grant nothing.
bool capability_grants(const AppConfig& config, std::string_view module, std::string_view window) {
  return std::any_of(config.capabilities.begin(), config.capabilities.end(),
                     [&](const Capability& c) {
                       return std::find(c.windows.begin(), c.windows.end(), window) !=
                                  c.windows.end() &&
                              std::find(c.modules.begin(), c.modules.end(), module) !=
                                  c.modules.end();
                     });
}

// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// The pointer given back points into args, so it is good only while args lives unchanged. A key
// set to null counts as missing.
Result<const json*> member(const json& args, std::string_view key, std::string_view command) {
  if (!args.is_object()) {
    return invalid_args(key, command,
                        "invalid type: " + describe_json(args) + ", expected an object");
  }
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) {
    return invalid_args(key, command,
                        "command " + std::string(command) + " missing required key " +
                            std::string(key));
  }
  return &*it;
}

Result<std::string> event_name(const json& args, std::string_view command) {
  auto v = member(args, "event", command);
  if (!v) return Error{v.error()};
  if (!(*v)->is_string()) {
    return invalid_args("event", command,
                        "invalid type: " + describe_json(**v) + ", expected a string");
  }
  auto name = (*v)->get<std::string>();
  if (!valid_event_name(name)) {
    return invalid_args("event", command,
                        "event names hold only letters, digits, '-', '/', ':' and '_'");
  }
  return name;
}

Result<uint64_t> callback_id(const json& args, std::string_view key, std::string_view command) {
  auto v = member(args, key, command);
  if (!v) return Error{v.error()};
  // A non-negative number may be stored as signed, for instance when the JSON was built from an
  // int, so both forms are accepted. -1 and 1.0 are refused.
  if (!(*v)->is_number_unsigned() &&
      !((*v)->is_number_integer() && (*v)->get<int64_t>() >= 0)) {
    return invalid_args(key, command,
                        "invalid type: " + describe_json(**v) + ", expected u64");
  }
  return (*v)->get<uint64_t>();
}

}  // namespace

Error invalid_args(std::string_view key, std::string_view command, const std::string& reason) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: " + reason);
}

std::optional<ShellName> parse_shell_name(std::string_view name) {
  if (!name.starts_with(kShellPrefix)) return std::nullopt;
  name.remove_prefix(kShellPrefix.size());
  // The first bar splits the name and both sides must be non-empty: "shell:a|b|c" gives module "a"
  // and command "b|c", while "shell:|b" and "shell:a|" give none.
  const auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return ShellName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

ShellAccess shell_command_access(const AppConfig& config, const ShellName& name,
                                 std::string_view window) {
  for (const auto& c : config.shell_commands) {
    if (c.module != name.module || c.command != name.command) continue;
    // The first table entry that matches settles the answer. A command that is listed but not
    // allowed is NotGranted; Unknown is kept for names the table lacks.
    return c.in_default_set && capability_grants(config, c.module, window)
               ? ShellAccess::Granted
               : ShellAccess::NotGranted;
  }
  return ShellAccess::Unknown;
}

size_t granted_count(const AppConfig& config, std::string_view module, std::string_view window) {
  return static_cast<size_t>(std::count_if(
      config.shell_commands.begin(), config.shell_commands.end(), [&](const ShellCommand& c) {
        // Asks the same check as a real call, so the count cannot disagree with what the window
        // may do.
        return c.module == module &&
               shell_command_access(config, {std::string(c.module), std::string(c.command)},
                                    window) == ShellAccess::Granted;
      }));
}

Result<ListenArgs> read_listen_args(const json& args, std::string_view command) {
  auto event = event_name(args, command);
  if (!event) return Error{event.error()};
  if (auto t = args.find("target"); t != args.end() && !t->is_null()) {
    // contains comes first because reading an absent key of a const object with [] is undefined.
    // Keys other than kind are ignored.
    const bool any = t->is_object() && t->contains("kind") && (*t)["kind"] == "Any";
    if (!any) {
      return invalid_args("target", command,
                          "unsupported target " + describe_json(*t) +
                              ", expected {\"kind\":\"Any\"}");
    }
  }
  auto handler = callback_id(args, "handler", command);
  if (!handler) return Error{handler.error()};
  return ListenArgs{std::move(*event), *handler};
}

Result<UnlistenArgs> read_unlisten_args(const json& args, std::string_view command) {
  auto event = event_name(args, command);
  if (!event) return Error{event.error()};
  auto id = callback_id(args, "eventId", command);
  if (!id) return Error{id.error()};
  return UnlistenArgs{std::move(*event), *id};
}

}  // namespace tv::shell
