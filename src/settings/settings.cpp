/*
 * Keeps the user's settings as one JSON file and turns them into a checked record and back.
 * Loading reads the file, passes the parsed value through the strict field reader and falls back
 * to the built-in defaults when either step fails, with a state telling which case it was. Saving
 * goes the other way, from record to ordered JSON to a whole-file replacement. The name tables and
 * the enums that index them tie both directions together, so their orders have to agree.
 */
#include "settings/settings.h"

#include <vector>

#include "common/files.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of WidgetCorner, for writing as well as reading: BottomRight is 3
// and gives "bottom-right". A new corner needs its name at the same position here.
const std::vector<std::string_view> kCornerNames = {"top-left", "top-right", "bottom-left",
                                                    "bottom-right"};

// Same order as Field below, since the reader is asked for fields by that index.
const std::vector<std::string_view> kFields = {
    "shortcut",     "autoPaste",    "pasteCombo", "restoreClipboard",
    "widgetCorner", "widgetMargin", "model",      "port"};
enum Field : size_t {
  kShortcut,
  kAutoPaste,
  kPasteCombo,
  kRestoreClipboard,
  kWidgetCorner,
  kWidgetMargin,
  kModel,
  kPort
};

fs::path settings_path() { return config_dir() / "settings.json"; }

}  // namespace

fs::path config_dir() { return home_dir() / ".config" / "tellanvoss"; }

fs::path data_dir() {
  fs::path dir = home_dir() / ".local" / "share" / "tellanvoss";
  (void)create_dirs(dir);
  return dir;
}

std::string_view widget_corner_name(WidgetCorner corner) {
  return kCornerNames[static_cast<size_t>(corner)];
}

Settings default_settings() {
  return Settings{
      .shortcut = "<Control>space",
      .autoPaste = true,
      .pasteCombo = "ctrl-v",
      .restoreClipboard = true,
      .widgetCorner = WidgetCorner::BottomRight,
      .widgetMargin = 24,
      .model = "small.en",
      .port = 7423,
  };
}

ordered_json settings_to_json(const Settings& s) {
  ordered_json j = ordered_json::object();
  j["shortcut"] = s.shortcut;
  j["autoPaste"] = s.autoPaste;
  j["pasteCombo"] = s.pasteCombo;
  j["restoreClipboard"] = s.restoreClipboard;
  j["widgetCorner"] = std::string(widget_corner_name(s.widgetCorner));
  j["widgetMargin"] = s.widgetMargin;
  j["model"] = s.model;
  j["port"] = s.port;
  return j;
}

// Stops at the first field that fails and returns its error, so a record is taken whole or not at
// all; nothing of a partly good file is kept.
Result<Settings> settings_from_json(const json& value) {
  auto reader = RecordReader::open(value, "struct Settings", kFields);
  if (!reader) return fail(reader.error());
  const RecordReader& r = *reader;
  const Settings d = default_settings();

  auto shortcut = r.text(kShortcut, d.shortcut);
  if (!shortcut) return fail(shortcut.error());
  auto auto_paste = r.boolean(kAutoPaste, d.autoPaste);
  if (!auto_paste) return fail(auto_paste.error());
  auto paste_combo = r.text(kPasteCombo, d.pasteCombo);
  if (!paste_combo) return fail(paste_combo.error());
  auto restore = r.boolean(kRestoreClipboard, d.restoreClipboard);
  if (!restore) return fail(restore.error());
  auto corner = r.variant(kWidgetCorner, kCornerNames, static_cast<size_t>(d.widgetCorner));
  if (!corner) return fail(corner.error());
  // The bounds are those of the member's own type, so the cast to int32_t below loses nothing; the
  // port is held to 0..65535 for the same reason.
  auto margin = r.integer(kWidgetMargin, INT32_MIN, INT32_MAX, "i32", d.widgetMargin);
  if (!margin) return fail(margin.error());
  auto model = r.text(kModel, d.model);
  if (!model) return fail(model.error());
  auto port = r.integer(kPort, 0, UINT16_MAX, "u16", d.port);
  if (!port) return fail(port.error());

  return Settings{
      .shortcut = std::move(*shortcut),
      .autoPaste = *auto_paste,
      .pasteCombo = std::move(*paste_combo),
      .restoreClipboard = *restore,
      .widgetCorner = static_cast<WidgetCorner>(*corner),
      .widgetMargin = static_cast<int32_t>(*margin),
      .model = std::move(*model),
      .port = static_cast<uint16_t>(*port),
  };
}

LoadedSettings load_settings_with_state() {
  JsonFile file = read_json_file(settings_path());
  if (file.state != FileState::Parsed) return {default_settings(), file.state};
  auto settings = settings_from_json(file.value);
  // The file was valid JSON but not a valid record, so the state changes from Parsed to Rejected.
  if (!settings) return {default_settings(), FileState::Rejected};
  return {std::move(*settings), FileState::Parsed};
}

Settings load_settings() { return load_settings_with_state().settings; }

Status save_settings(const Settings& settings) {
  return replace_file(settings_path(), dump_json(settings_to_json(settings), 2),
                      "write settings.json", "replace settings.json");
}

// Collects each name between angle brackets, then takes what is left as the key. "<Control>space"
// gives the parts "Control" and "Space", joined as "Control+Space". Only a first letter a to z is
// raised, and an empty text gives an empty result.
std::string gtk_accel_to_shortcut(std::string_view accel) {
  std::vector<std::string> parts;
  std::string_view rest = accel;
  for (;;) {
    const auto open = rest.find('<');
    if (open == std::string_view::npos) break;
    const auto close = rest.find('>', open);
    if (close == std::string_view::npos) break;
    parts.emplace_back(rest.substr(open + 1, close - open - 1));
    rest = rest.substr(close + 1);
  }
  if (!rest.empty()) {
    std::string key(rest);
    if (key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
    parts.push_back(std::move(key));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '+';
    out += parts[i];
  }
  return out;
}

}  // namespace tv
