// The application configuration the shell is built from: metadata, window
// definitions, the window icon, the permissions of the shell's own
// commands, and the page-file table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv::shell {

struct WindowDef {
  std::string label;
  std::string page;  // relative to the application's origin, e.g. "widget.html"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool focus_on_show = true;
  bool focusable = true;
  bool resizable = true;
  bool visible = false;
};

// One page file: its path from the front-end root ("/widget.html") and its
// bytes as one brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view data;
};

// One of the shell's own commands, by module, with whether the default set
// of its module (granted to the windows below) allows it.
struct ShellCommand {
  std::string_view module;
  std::string_view command;
  bool in_default_set = false;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // labels
  std::vector<std::string> modules;   // whose default sets are granted
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
  std::string identifier;
  std::vector<WindowDef> windows;
  // 32 x 32, 8-bit RGBA, row by row.
  std::span<const uint8_t> icon_rgba;
  int icon_size = 0;
  std::span<const ShellCommand> shell_commands;
  std::vector<Capability> capabilities;
  std::span<const EmbeddedAsset> page_files;
  // The scripts' SHA-256 digests in policy source form ('sha256-...').
  std::vector<std::string> script_hashes;
};

}  // namespace tv::shell
