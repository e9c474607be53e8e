/*
 * Binds the dictation hotkey at start-up by one of two routes. In a Wayland session it edits
 * GNOME's custom keybindings through gsettings, so that the desktop itself runs curl against the
 * local port. Otherwise it registers an X11 shortcut, whose presses arrive in on_hotkey. The GNOME
 * route reads the list of keybinding paths, extends it if needed and then writes the entry's keys,
 * stopping at the first failure.
 */
#include "lib/hotkey.h"

#include <glib.h>

#include <cstdlib>

#include "common/log.h"
#include "common/process.h"
#include "common/utf8.h"
#include "core/history_actions.h"

namespace tv {

namespace {

// The variable may hold several names, hence a substring match: "ubuntu:GNOME" is lowered to
// "ubuntu:gnome" and accepted.
bool names_gnome(const char* desktops) {
  if (desktops == nullptr || !is_valid_utf8(desktops)) return false;
  gchar* lower = g_utf8_strdown(desktops, -1);
  const bool gnome = std::string(lower).find("gnome") != std::string::npos;
  g_free(lower);
  return gnome;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

}  // namespace

bool use_gnome_hotkey() { return wayland_session(); }

Result<std::string> run_gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_and_capture(argv);
  if (!run) return fail("gsettings: " + run.error());
  if (!run->exited_zero()) {
    return fail("gsettings " + join(args) + ": " +
                std::string(trim_white_space(to_valid_utf8(run->err))));
  }
  return to_valid_utf8(run->out);
}

std::string keybindings_with_ours(const std::string& output) {
  // The line end that gsettings prints must go first, or the last character would not be the
  // bracket that is cut off below. "['/a/']" then becomes "['/a/'", and our quoted path and a new
  // bracket follow.
  std::string list(trim_white_space(output));
  const std::string ours = std::string("'") + kKeybindingPath + "'";
  if (list == "@as []" || list == "[]") return "[" + ours + "]";
  while (!list.empty() && list.back() == ']') list.pop_back();
  return list + ", " + ours + "]";
}

Status bind_gnome_hotkey(const Settings& settings) {
  const std::string port = std::to_string(settings.port);
  if (!names_gnome(std::getenv("XDG_CURRENT_DESKTOP"))) {
    return fail(
        "not a GNOME session \u2014 bind a key manually to: curl -X POST http://127.0.0.1:" + port +
        "/toggle");
  }
  auto listed = run_gsettings({"get", kMediaKeysSchema, "custom-keybindings"});
  if (!listed) return fail(listed.error());
  // The path is added only when absent, so binding again never lengthens the list; the three keys
  // below are rewritten each time.
  if (listed->find(kKeybindingPath) == std::string::npos) {
    auto written = run_gsettings(
        {"set", kMediaKeysSchema, "custom-keybindings", keybindings_with_ours(*listed)});
    if (!written) return fail(written.error());
  }
  // This schema has no fixed path, so gsettings needs the path after a colon.
  const std::string relocatable =
      std::string(kMediaKeysSchema) + ".custom-keybinding:" + kKeybindingPath;
  const std::pair<const char*, std::string> keys[] = {
      {"name", "Tellanvoss dictation"},
      {"command", "/usr/bin/curl -s -m 2 -X POST http://127.0.0.1:" + port + "/toggle"},
      {"binding", settings.shortcut},
  };
  for (const auto& [key, value] : keys) {
    auto set = run_gsettings({"set", relocatable, key, value});
    if (!set) return fail(set.error());
  }
  return {};
}

void on_hotkey(const CorePtr& core, const std::string&, KeyState state) {
  // A release is ignored, so one press and release toggles once.
  if (state != KeyState::Pressed || !core) return;
  spawn_detached(core->runtime, toggle(core));
}

void bind_hotkey_at_startup(const Settings& loaded, GlobalShortcuts& shortcuts) {
  // Trimmed as a save from the settings page trims it, so that a stored
  // "<Control>space " binds as "<Control>space" would.
  Settings settings = loaded;
  settings.shortcut = std::string(trim_white_space(settings.shortcut));
  if (use_gnome_hotkey()) {
    if (auto bound = bind_gnome_hotkey(settings)) {
      log_line("GNOME hotkey bound: " + settings.shortcut);
    } else {
      log_line("hotkey: " + bound.error());
    }
    // A failed GNOME binding is only logged; X11 registration is not tried after it.
    return;
  }
  const std::string converted = gtk_accel_to_shortcut(settings.shortcut);
  if (auto registered = shortcuts.register_shortcut(converted)) {
    log_line("global hotkey bound: " + converted);
  } else {
    log_line("hotkey " + converted + ": " + registered.error());
  }
}

}  // namespace tv
