/*
 * Turns login autostart on or off by creating or deleting one desktop-entry file, and reports the
 * state by looking for that file. Enabling finds the executable, makes the parent directory, then
 * writes text whose Exec value has passed through three escaping steps. The entry path is worked
 * out from the home directory on each call, so writing, removing and checking agree only while
 * that directory stays the same.
 */
#include "lib/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/files.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryRelative = ".config/autostart/tellanvoss.desktop";

// Characters that make an Exec argument need double quotes (the desktop-entry
// format's reserved set, with the carriage return added).
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside the double quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

struct StringEscape {
  char raw;
  std::string_view written;
};
// The escapes of a desktop-entry string value.
constexpr StringEscape kStringEscapes[] = {
    {'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}};

std::string quote_argument(std::string_view arg) {
  // An empty argument is quoted too, as "", since otherwise nothing would mark it as an argument.
  if (arg.find_first_of(kReserved) == std::string_view::npos && !arg.empty()) {
    return std::string(arg);
  }
  std::string out = "\"";
  for (const char c : arg) {
    if (kEscapedInQuotes.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string double_percent(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::string escape_string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // This view points at the loop variable, so it must be appended before the iteration ends.
    std::string_view written(&c, 1);
    for (const auto& escape : kStringEscapes) {
      if (escape.raw == c) written = escape.written;
    }
    out.append(written);
  }
  return out;
}

Result<fs::path> executable_path() {
  const char* appimage = std::getenv("APPIMAGE");
  // Inside an AppImage, /proc/self/exe points into a temporary mount, so the image's own path is
  // preferred while it exists. A failed check counts as absent and falls through to the link.
  if (appimage != nullptr && is_valid_utf8(appimage)) {
    std::error_code ec;
    if (fs::exists(appimage, ec)) return fs::path(appimage);
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot locate the executable: " + os_error_text(ec));
  return self;
}

}  // namespace

fs::path autostart_entry_path() {
  const fs::path home = home_dir();
  if (home.empty() || home == ".") return fs::path(kEntryRelative);
  return fs::path(home.string() + "/" + std::string(kEntryRelative));
}

bool autostart_enabled() {
  std::error_code ec;
  return fs::exists(autostart_entry_path(), ec);
}

// The order matters: the string escapes go last because a reader undoes them first. For example,
// /a b$/5% becomes "/a b\$/5%" when quoted, then "/a b\$/5%%", and finally "/a b\\$/5%%".
std::string desktop_exec_value(std::string_view path) {
  return escape_string_value(double_percent(quote_argument(path)));
}

std::string autostart_entry_text(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tellanvoss\n"
         "Comment=Offline system-wide dictation\n"
         "Exec=" +
         desktop_exec_value(to_valid_utf8(executable)) +
         "\n"
         "Icon=tellanvoss\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n"
         "X-GNOME-Autostart-Delay=8\n";
}

Status write_or_remove_autostart_entry(bool enabled) {
  const fs::path entry = autostart_entry_path();
  if (!enabled) {
    // A missing entry counts as success, so disabling twice is harmless. A symbolic link is itself
    // removed, not its target.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
  }
  // Resolved before anything is created, so a failure here leaves the disk untouched.
  Result<fs::path> executable = executable_path();
  if (!executable) return fail(executable.error());
  if (entry.has_parent_path()) {
    Status made = create_dirs(entry.parent_path());
    if (!made) return fail(with_prefix(entry.parent_path().string(), made.error()));
  }
  Status written = write_whole_file(entry, autostart_entry_text(executable->string()), 0666);
  if (!written) return fail(with_prefix(entry.string(), written.error()));
  return {};
}

Result<bool> set_autostart_and_report(bool enabled) {
  Status done = write_or_remove_autostart_entry(enabled);
  if (!done) return fail(done.error());
  return autostart_enabled();
}

}  // namespace tv
