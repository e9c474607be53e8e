/*
 * Fills the one configuration value from which run_app builds the desktop shell: product identity,
 * three windows, the icon, the shell's command table and what the pages may call. build_app_config
 * is the way in and takes each window from a helper. Window labels tie the parts together: the
 * capability names them again to grant access, and setup_app finds the widget by its label. The
 * build runs on a thread of its own with a large stack, and a standard exception thrown here ends
 * the start with an error message.
 */
#include "lib/app_config.h"

#include "lib/page_files.h"
#include "lib/window_icon.h"

namespace tv {
namespace {

using shell::ShellCommand;

// Every command of the shell's modules, as the permission manifests list
// them, with whether the module's default set allows it. The pages may call
// the default sets of the nine core modules; no global-shortcut command is in
// a default set.
constexpr ShellCommand kShellCommands[] = {
    // application information: 8 in the default set
    {"app", "version", true},
    {"app", "name", true},
    {"app", "shell_version", true},
    {"app", "identifier", true},
    {"app", "bundle_type", true},
    {"app", "default_window_icon", true},
    {"app", "app_show", true},
    {"app", "app_hide", true},
    {"app", "set_app_theme", false},
    {"app", "set_dock_visibility", false},
    // events: 4
    {"event", "listen", true},
    {"event", "unlisten", true},
    {"event", "emit", true},
    {"event", "emit_to", true},
    // images: 5
    {"image", "new", true},
    {"image", "from_bytes", true},
    {"image", "from_path", true},
    {"image", "rgba", true},
    {"image", "size", true},
    // menus: 22
    {"menu", "new", true},
    {"menu", "append", true},
    {"menu", "prepend", true},
    {"menu", "insert", true},
    {"menu", "remove", true},
    {"menu", "remove_at", true},
    {"menu", "items", true},
    {"menu", "get", true},
    {"menu", "popup", true},
    {"menu", "create_default", true},
    {"menu", "set_as_app_menu", true},
    {"menu", "set_as_window_menu", true},
    {"menu", "set_as_windows_menu", true},
    {"menu", "set_as_help_menu", true},
    {"menu", "text", true},
    {"menu", "set_text", true},
    {"menu", "is_enabled", true},
    {"menu", "set_enabled", true},
    {"menu", "set_accelerator", true},
    {"menu", "is_checked", true},
    {"menu", "set_checked", true},
    {"menu", "set_icon", true},
    // paths: 8
    {"path", "resolve_directory", true},
    {"path", "resolve", true},
    {"path", "normalize", true},
    {"path", "join", true},
    {"path", "dirname", true},
    {"path", "extname", true},
    {"path", "basename", true},
    {"path", "is_absolute", true},
    // resources: 1
    {"resources", "close", true},
    // tray icon: 12
    {"tray", "new", true},
    {"tray", "get_by_id", true},
    {"tray", "remove_by_id", true},
    {"tray", "set_icon", true},
    {"tray", "set_menu", true},
    {"tray", "set_tooltip", true},
    {"tray", "set_title", true},
    {"tray", "set_visible", true},
    {"tray", "set_temp_dir_path", true},
    {"tray", "set_icon_as_template", true},
    {"tray", "set_show_menu_on_left_click", true},
    {"tray", "rect", true},
    // web view: 4
    {"webview", "get_all_webviews", true},
    {"webview", "webview_position", true},
    {"webview", "webview_size", true},
    {"webview", "internal_toggle_devtools", true},
    {"webview", "create_webview", false},
    {"webview", "create_webview_window", false},
    {"webview", "webview_close", false},
    {"webview", "set_webview_size", false},
    {"webview", "set_webview_position", false},
    {"webview", "set_webview_focus", false},
    {"webview", "set_webview_zoom", false},
    {"webview", "webview_show", false},
    {"webview", "webview_hide", false},
    {"webview", "clear_all_browsing_data", false},
    // window: 28 (queries, plus the internal maximize toggle)
    {"window", "get_all_windows", true},
    {"window", "scale_factor", true},
    {"window", "inner_position", true},
    {"window", "outer_position", true},
    {"window", "inner_size", true},
    {"window", "outer_size", true},
    {"window", "is_fullscreen", true},
    {"window", "is_minimized", true},
    {"window", "is_maximized", true},
    {"window", "is_focused", true},
    {"window", "is_decorated", true},
    {"window", "is_resizable", true},
    {"window", "is_maximizable", true},
    {"window", "is_minimizable", true},
    {"window", "is_closable", true},
    {"window", "is_visible", true},
    {"window", "is_enabled", true},
    {"window", "is_always_on_top", true},
    {"window", "is_always_on_bottom", true},
    {"window", "is_content_protected", true},
    {"window", "title", true},
    {"window", "current_monitor", true},
    {"window", "primary_monitor", true},
    {"window", "monitor_from_point", true},
    {"window", "available_monitors", true},
    {"window", "cursor_position", true},
    {"window", "theme", true},
    {"window", "internal_toggle_maximize", true},
    {"window", "create", false},
    {"window", "close", false},
    {"window", "destroy", false},
    {"window", "show", false},
    {"window", "hide", false},
    {"window", "minimize", false},
    {"window", "maximize", false},
    {"window", "set_title", false},
    {"window", "set_size", false},
    {"window", "set_position", false},
    {"window", "set_focus", false},
    {"window", "set_always_on_top", false},
    {"window", "set_decorations", false},
    {"window", "set_resizable", false},
    {"window", "set_icon", false},
    {"window", "center", false},
    {"window", "start_dragging", false},
    {"window", "set_ignore_cursor_events", false},
    // the global-shortcut module: nothing in its default set
    {"global-shortcut", "register", false},
    {"global-shortcut", "register_all", false},
    {"global-shortcut", "unregister", false},
    {"global-shortcut", "unregister_all", false},
    {"global-shortcut", "is_registered", false},
};

// The small floating window shown during start-up. Its label is a key elsewhere: setup_app asks
// for "widget" and skips the show when no such window exists, so a label changed only here would
// drop that step without a log line. No position is set, since setup_app has the window placed
// from the saved margin and corner.
shell::WindowDef widget_window() {
  shell::WindowDef w;
  w.label = "widget";
  w.page = "widget.html";
  w.title = "Tellanvoss";
  w.width = 340;
  w.height = 84;
  // No frame, a see-through background and no shadow leave only what the page itself draws
  // visible.
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.all_workspaces = true;
  w.skip_taskbar = true;
  // Dictated text goes to whatever has the focus, so the widget must not take it, neither when it
  // appears nor later; with the focus here the text would miss its target.
  w.focus_on_show = false;
  w.focusable = false;
  w.resizable = false;
  return w;
}

// Makes an ordinary window whose page is named after its label: "settings" gives settings.html.
// Fields not set here, such as decorations and focusable, keep the defaults of WindowDef.
shell::WindowDef page_window(std::string label, std::string title, int width, int height,
                             bool resizable) {
  shell::WindowDef w;
  // Must come before the next line: once label has been moved from, its content is unspecified and
  // the page name could come out as just ".html".
  w.page = label + ".html";
  w.label = std::move(label);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.resizable = resizable;
  return w;
}

}  // namespace

shell::AppConfig build_app_config() {
  shell::AppConfig c;
  c.product_name = "Tellanvoss";
  c.version = "0.1.0";
  c.description =
      "Offline system-wide dictation: hotkey, speak, stop — text lands in whatever is focused.";
  c.package_name = "tellanvoss";
  c.identifier = "io.github.tellanvoss";
  // Each label here must also stand in the capability below; a window added only to this list
  // would get no command access from it.
  c.windows = {
      widget_window(),
      page_window("settings", "Tellanvoss Settings", 560, 600, false),
      page_window("history", "Tellanvoss History", 680, 640, true),
  };
  // Pixels and size describe one image and must change together.
  c.icon_rgba = window_icon_rgba();
  c.icon_size = kWindowIconSize;
  c.shell_commands = kShellCommands;
  // One grant for all three windows over nine modules. Within them the table's flag decides: a
  // page may call the window module's title, marked true, but not its close, marked false.
  // global-shortcut is left out, and its five commands are marked false as well, so binding the
  // hotkey stays with the native code.
  c.capabilities = {shell::Capability{
      "default",
      {"widget", "settings", "history"},
      {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"},
  }};
  c.page_files = page_files();
  // emplace_back constructs each stored element straight from the hash, so a conversion that is
  // only explicit works too.
  for (auto hash : page_script_hashes()) c.script_hashes.emplace_back(hash);
  return c;
}

}  // namespace tv
