// The per-user directories, the Settings record and settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tv {

// $HOME/.config/tellanvoss; does not touch the file system.
std::filesystem::path config_dir();
// $HOME/.local/share/tellanvoss, created (with parents) at every call; a
// failure to create is ignored.
std::filesystem::path data_dir();

enum class WidgetCorner : uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

std::string_view widget_corner_name(WidgetCorner corner);

struct Settings {
  std::string shortcut;
  bool autoPaste;
  std::string pasteCombo;
  bool restoreClipboard;
  WidgetCorner widgetCorner;
  int32_t widgetMargin;
  std::string model;
  uint16_t port;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// How a load went: no file, read and parsed, or present but rejected
// (unreadable, not UTF-8, or not a valid record).
using SettingsFileState = FileState;

struct LoadedSettings {
  Settings settings;
  SettingsFileState state;
};

// Never fails: anything but a good file gives the defaults, silently.
Settings load_settings();
LoadedSettings load_settings_with_state();

// Replaces settings.json whole through settings.json.tmp. Saves are
// serialised within the process.
Status save_settings(const Settings& settings);

// The record as written in the file and returned by commands (eight keys in
// field order), and the reader for it (object or array form, strict kinds).
ordered_json settings_to_json(const Settings& settings);
Result<Settings> settings_from_json(const json& value);

// "<Control><Alt>k" -> "Control+Alt+K".
std::string gtk_accel_to_shortcut(std::string_view accelerator);

}  // namespace tv
