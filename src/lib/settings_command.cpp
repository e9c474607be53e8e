/*
 * Carries a settings change from the page's call to the running program. set_settings parses the
 * argument and queues apply_settings on the blocking pool, which checks the shortcut, rebinds the
 * hotkey, saves the record, replaces the live settings and moves the widget, in that order. The
 * rebinding comes before the save because its outcome decides which shortcut is written. One
 * process-wide lock covers the whole sequence.
 */
#include "lib/settings_command.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "lib/hotkey.h"
#include "lib/placement.h"
#include "platform/x11_shortcut.h"

namespace tv {

namespace {

// Lower case only, since tokens are lowered before they are looked up here.
constexpr std::array<std::string_view, 7> kModifiers = {"alt",   "ctrl",    "meta",   "shift",
                                                        "super", "control", "primary"};

std::string lower_case(std::string_view text) {
  // g_utf8_strdown needs valid UTF-8, so other text is lowered byte by byte. The cast to unsigned
  // char matters there: tolower is undefined for negative values other than EOF.
  if (!is_valid_utf8(text)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

// Outcome of a rebinding: whether the new shortcut is bound, the note for the
// user, and the shortcut in force afterwards.
struct Rebinding {
  bool ok = false;
  std::string note;
  std::string effective;
};

// Drops the existing registrations before trying the new one, so the old shortcut does not stay
// bound beside it. If the new one is refused, the old one has to be registered again, and the note
// tells the user whether that worked.
Rebinding rebind_x11(shell::App& app, const std::string& wanted, const std::string& current) {
  const std::shared_ptr<GlobalShortcuts> shortcuts = app.registry().state<GlobalShortcuts>();
  const std::string converted = gtk_accel_to_shortcut(wanted);
  // Starting as a failure lets a missing facility take the same path as a refused shortcut.
  Status registered = fail("the global-shortcut facility is not running");
  if (shortcuts) {
    (void)shortcuts->unregister_all();
    registered = shortcuts->register_shortcut(converted);
  }
  if (registered) return {true, "", wanted};
  const std::string previous = gtk_accel_to_shortcut(current);
  const bool restored = shortcuts && shortcuts->register_shortcut(previous).ok();
  const std::string inner =
      restored ? "Kept " + previous + "."
               : "The previous shortcut could not be restored either; pick a different one.";
  return {false,
          converted + " could not be registered \u2014 another application already has it. " +
              inner + " (" + registered.error() + ")",
          current};
}

// Binding writes several keys one after another, so a failure may come with some of them already
// changed. Writing the current settings again is an attempt to put those back; its own result is
// ignored, and the first error is the one reported.
Rebinding rebind_gnome(const Settings& wanted, const Settings& current) {
  auto bound = bind_gnome_hotkey(wanted);
  if (bound) return {true, "", wanted.shortcut};
  (void)bind_gnome_hotkey(current);
  return {false, bound.error(), current.shortcut};
}

json settings_reply(const std::string& note, bool hotkey_ok, bool ok, const std::string& shortcut) {
  return json{{"hotkeyNote", note}, {"hotkeyOk", hotkey_ok}, {"ok", ok}, {"shortcut", shortcut}};
}

// Held for a whole change, so that two changes never interleave.
std::mutex& settings_command_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// For "<Control><Shift>space" the loop collects "control" and "shift" and leaves "space" as the
// key. "<Control>" alone fails for want of a key, "F9" for want of a modifier, and "<Foo>a"
// because "foo" is not in the table.
std::optional<std::string> validate_shortcut(std::string_view text) {
  const std::string s(trim_white_space(text));
  if (s.empty()) return "A shortcut is required \u2014 for example <Control>space.";
  // Equal counts do not prove the order: ">a<" passes here, yields no token in the loop and is
  // then refused as having no modifier.
  if (std::count(s.begin(), s.end(), '<') != std::count(s.begin(), s.end(), '>')) {
    return "Unbalanced angle brackets in '" + s + "'. Modifiers look like <Control><Shift>.";
  }
  // Modifier tokens are what stands between "<" and the next ">"; whatever
  // follows the last of them is the key. Text before a "<" is passed over.
  std::vector<std::string> tokens;
  std::string_view rest = s;
  for (;;) {
    const size_t open = rest.find('<');
    if (open == std::string_view::npos) break;
    const size_t close = rest.find('>', open);
    if (close == std::string_view::npos) break;
    tokens.push_back(lower_case(rest.substr(open + 1, close - open - 1)));
    rest = rest.substr(close + 1);
  }
  if (trim_white_space(rest).empty()) {
    return "'" + s + "' has modifiers but no key. Add one, e.g. <Control>space.";
  }
  if (tokens.empty()) {
    return "'" + s +
           "' has no modifier. A bare key would be captured from every application you type in.";
  }
  for (const std::string& token : tokens) {
    if (std::find(kModifiers.begin(), kModifiers.end(), token) == kModifiers.end()) {
      return "'" + token + "' is not a modifier. Use Control, Shift, Alt or Super.";
    }
  }
  return std::nullopt;
}

Result<json> apply_settings(shell::App& app, const CorePtr& core, Settings wanted) {
  std::lock_guard<std::mutex> hold(settings_command_lock());
  // Read under the lock, so the comparison and the fallback use what the previous change left in
  // force.
  Settings current = settings_snapshot(*core);
  // Trimmed once, here: the same text is compared, checked, bound and saved.
  wanted.shortcut = std::string(trim_white_space(wanted.shortcut));
  current.shortcut = std::string(trim_white_space(current.shortcut));
  // An unchanged shortcut skips the check, so a stored one that the check would refuse does not
  // block saving other settings. A refusal returns before anything has been touched.
  if (wanted.shortcut != current.shortcut) {
    if (auto refused = validate_shortcut(wanted.shortcut)) {
      return settings_reply(*refused, false, false, current.shortcut);
    }
  }
  // Runs even when the shortcut is the same, because the GNOME command contains the port, which
  // may have changed.
  const Rebinding bound = use_gnome_hotkey()
                              ? rebind_gnome(wanted, current)
                              : rebind_x11(app, wanted.shortcut, current.shortcut);
  Settings record = std::move(wanted);
  record.shortcut = bound.effective;
  // Saved before the live settings are replaced, so a failed save leaves those as they were.
  if (auto saved = save_settings(record); !saved) return fail(saved.error());
  replace_settings(*core, record);
  place_widget_window(app, record.widgetMargin, record.widgetCorner);
  // A failed rebinding still counts as a completed change: "ok" is true, "hotkeyOk" is false, and
  // "shortcut" names the one kept.
  return settings_reply(bound.note, bound.ok, true, bound.effective);
}

Task<CommandAnswer> set_settings(CommandContext ctx) {
  auto given = value_arg(ctx, "newSettings");
  if (!given) co_return answer_error(given.error());
  auto wanted = settings_from_json(**given);
  if (!wanted) co_return answer_error(invalid_args("newSettings", ctx.name, wanted.error()));
  // The job owns its copy of the settings and its share of the core, so it does not depend on this
  // coroutine's locals while it runs on another thread.
  auto work = [app = ctx.app, core = ctx.core, settings = std::move(*wanted)]() -> CommandAnswer {
    auto reply = apply_settings(*app, core, settings);
    return reply ? answer_value(*reply) : answer_error(reply.error());
  };
  auto waiting = answer_from_blocking_pool(ctx.app, ctx.name, std::move(work));
  co_return co_await std::move(waiting);
}

}  // namespace tv
