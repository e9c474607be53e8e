/*
 * Checks the autostart desktop entry from three sides: the file as it is created, rewritten and
 * removed under a test home, the literal escaping of Exec values, and what GLib reads back and
 * launches. The file tests build their expected text with entry_for, mostly around a value from
 * desktop_exec_value itself. The escaping is therefore pinned elsewhere, by the hand-written
 * strings in DesktopExecValue and by the round trip through glib_exec_argv. HOME and APPIMAGE
 * steer the code under test, so the tests set them before calling it.
 */
#include "lib/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::IsolatedTest;

// One overload per pointer type, so overload resolution picks the matching release function. A
// gchar** is a null-terminated vector whose strings are freed along with it.
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
  void operator()(gchar** p) const { g_strfreev(p); }
  void operator()(GKeyFile* p) const { g_key_file_free(p); }
  void operator()(GError* p) const { g_error_free(p); }
  void operator()(GDesktopAppInfo* p) const { g_object_unref(p); }
};
// The argument is the pointee: GOwned<gchar> holds one string, GOwned<gchar*> a whole string
// vector.
template <class T>
using GOwned = std::unique_ptr<T, GFreeDeleter>;

// The code under test runs inside the test binary, so this is the path Exec gets when APPIMAGE
// gives none.
std::string running_executable() { return fs::read_symlink("/proc/self/exe").string(); }

// The value goes in verbatim, so callers pass it already quoted and escaped.
std::string entry_for(const std::string& exec_value) {
  return "[Desktop Entry]\nType=Application\nName=Tellanvoss\n"
         "Comment=Offline system-wide dictation\nExec=" +
         exec_value +
         "\nIcon=tellanvoss\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"
         "X-GNOME-Autostart-Delay=8\n";
}

class AutostartTest : public IsolatedTest {
 protected:
  fs::path entry() const { return home() / ".config/autostart/tellanvoss.desktop"; }
};

TEST_F(AutostartTest, EnableWritesTheNineLinesAndDisableRemovesThem) {
  EXPECT_EQ(autostart_entry_path(), entry());
  EXPECT_FALSE(autostart_enabled());
  // The autostart directory does not exist yet: it is created.
  Result<bool> on = set_autostart_and_report(true);
  ASSERT_TRUE(on.ok()) << on.error();
  // The bool is the state after the call, not its success: true after enabling, false after
  // disabling even when there was no entry.
  EXPECT_TRUE(*on);
  EXPECT_TRUE(autostart_enabled());
  const std::string expected = entry_for(desktop_exec_value(running_executable()));
  EXPECT_EQ(test::slurp(entry()), expected);

  // Enabling again rewrites the file whole, whatever it held.
  test::spit(entry(), "[Desktop Entry]\nExec=/old/place\n");
  EXPECT_TRUE(*set_autostart_and_report(true));
  EXPECT_EQ(test::slurp(entry()), expected);

  Result<bool> off = set_autostart_and_report(false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(entry()));
  // No entry to remove is fine.
  off = set_autostart_and_report(false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
}

TEST_F(AutostartTest, AppImageIsWrittenOnlyWhenSomethingIsThere) {
  const fs::path image = root() / "My Apps" / "Tellanvoss.AppImage";
  fs::create_directories(image.parent_path());
  test::spit(image, "not even a program");
  const fs::path link = root() / "current.AppImage";
  fs::create_symlink(image, link);
  const fs::path dangling = root() / "gone.AppImage";
  fs::create_symlink(root() / "nothing", dangling);
  // The first two expected values are spelled out by hand, which relies on root() needing no
  // quoting: "My Apps" brings the quotes in the first, and the link has none.
  struct Case {
    std::string appimage;
    std::string exec;
  };
  const Case cases[] = {
      {image.string(), "\"" + image.string() + "\""},
      {link.string(), link.string()},  // written as given, not resolved
      {(root() / "missing.AppImage").string(), desktop_exec_value(running_executable())},
      {dangling.string(), desktop_exec_value(running_executable())},
      {"", desktop_exec_value(running_executable())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appimage);
    test::set_env("APPIMAGE", c.appimage);
    ASSERT_TRUE(write_or_remove_autostart_entry(true).ok());
    EXPECT_EQ(test::slurp(entry()), entry_for(c.exec));
  }
  // Bytes that are not UTF-8 also lead back to the running executable, and the entry is still
  // written.
  test::set_env("APPIMAGE", std::string("/tmp/\xff\xfe"));
  ASSERT_TRUE(write_or_remove_autostart_entry(true).ok());
  EXPECT_EQ(test::slurp(entry()), entry_for(desktop_exec_value(running_executable())));
}

TEST_F(AutostartTest, WithoutHomeTheEntryIsRelativeToTheWorkingDirectory) {
  const fs::path work = root() / "work";
  fs::create_directories(work);
  // The relative path resolves against the working directory, so this keeps the entry inside the
  // test's own tree.
  test::ScopedCwd cwd(work);
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset) {
      test::unset_env("HOME");
    } else {
      test::set_env("HOME", "");
    }
    EXPECT_EQ(autostart_entry_path(), fs::path(".config/autostart/tellanvoss.desktop"));
    EXPECT_TRUE(*set_autostart_and_report(true));
    EXPECT_TRUE(fs::is_regular_file(work / ".config/autostart/tellanvoss.desktop"));
    EXPECT_FALSE(*set_autostart_and_report(false));
  }
}

TEST_F(AutostartTest, FailuresNameWhatFailed) {
  // A directory at the entry path: it counts as an entry, but cannot be
  // written or removed.
  fs::create_directories(entry());
  // The enabled check goes by existence, not by file type.
  EXPECT_TRUE(autostart_enabled());
  Status written = write_or_remove_autostart_entry(true);
  ASSERT_FALSE(written.ok());
  // A write error starts with the path, while the removal error below is the bare system message.
  EXPECT_EQ(written.error(), entry().string() + ": Is a directory (os error 21)");
  Result<bool> removed = set_autostart_and_report(false);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Is a directory (os error 21)");
  // fs::remove takes a directory only when it is empty, so the entry goes before its parent, whose
  // name a plain file then takes.
  fs::remove(entry());

  // The autostart directory cannot be created: a file is in its way.
  fs::remove(entry().parent_path());
  test::spit(entry().parent_path(), "");
  written = write_or_remove_autostart_entry(true);
  ASSERT_FALSE(written.ok());
  // Only the prefix is compared: it has to name the directory that could not be made, not the
  // entry.
  EXPECT_EQ(written.error().rfind(entry().parent_path().string() + ": ", 0), 0u) << written.error();
  EXPECT_FALSE(autostart_enabled());
}

TEST(DesktopExecValue, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(desktop_exec_value("/usr/bin/tellanvoss"), "/usr/bin/tellanvoss");
  EXPECT_EQ(desktop_exec_value("/opt/my apps/tellanvoss"), "\"/opt/my apps/tellanvoss\"");
  // A percent sign is doubled but does not by itself call for quotes.
  EXPECT_EQ(desktop_exec_value("/opt/100%/tv"), "/opt/100%%/tv");
  // Shell level \\ inside the quotes, then the string escape doubles it again.
  EXPECT_EQ(desktop_exec_value("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(desktop_exec_value("/a\nb"), "\"/a\\nb\"");
  // The shell level makes \" of the quote and the string escape doubles that backslash. Read back,
  // \\" becomes \" and then a plain quote.
  EXPECT_EQ(desktop_exec_value("/a\"b"), "\"/a\\\\\"b\"");
  // A path that is not UTF-8 is written as text, U+FFFD in place of the bad byte.
  EXPECT_EQ(autostart_entry_text("/opt/\xff/tv"), entry_for("/opt/\xEF\xBF\xBD/tv"));
}

// Turns an Exec value back into an argument vector the way GLib does: the
// key file's string unescaping, the field-code pass ("%%" is "%"), then
// g_shell_parse_argv.
std::vector<std::string> glib_exec_argv(const fs::path& desktop_file) {
  GOwned<GKeyFile> file(g_key_file_new());
  GError* raw_error = nullptr;
  // GLib wants the error pointer null on entry. Each failure returns at once, so one variable
  // serves all three calls. ADD_FAILURE is used because ASSERT macros cannot return from a
  // function with a result.
  if (!g_key_file_load_from_file(file.get(), desktop_file.c_str(), G_KEY_FILE_NONE, &raw_error)) {
    GOwned<GError> error(raw_error);
    ADD_FAILURE() << error->message;
    return {};
  }
  GOwned<gchar> exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", &raw_error));
  if (!exec) {
    GOwned<GError> error(raw_error);
    ADD_FAILURE() << error->message;
    return {};
  }
  std::string expanded;
  for (const char* p = exec.get(); *p != '\0'; ++p) {
    // The extra step skips the second percent sign, so "100%%/tv" gives "100%/tv" and "%%%%" gives
    // two. A lone one at the very end is copied as it is.
    if (p[0] == '%' && p[1] != '\0') {
      EXPECT_EQ(p[1], '%') << "a field code in " << exec.get();
      expanded.push_back('%');
      ++p;
    } else {
      expanded.push_back(*p);
    }
  }
  gint argc = 0;
  gchar** raw_argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &raw_argv, &raw_error)) {
    GOwned<GError> error(raw_error);
    ADD_FAILURE() << error->message << " in " << expanded;
    return {};
  }
  GOwned<gchar*> argv(raw_argv);
  // The strings are copied before argv frees the vector.
  return std::vector<std::string>(argv.get(), argv.get() + argc);
}

TEST_F(AutostartTest, AwkwardPathsRoundTripThroughGLibAndPassTheValidator) {
  // Used as directory names, so none holds a slash. The line breaks try to add a key or a group,
  // and "\\n\\s\\t" must stay backslashes and letters instead of turning into whitespace.
  const std::string awkward[] = {
      "plain",
      "with space",
      "100%",
      "%f %u %c",
      "back\\slash",
      "trailing backslash\\",
      "double\"quote",
      "single'quote",
      "dollar$HOME",
      "back`tick`",
      "semi;colon&amp|pipe",
      "hash#(paren)*?~<>",
      "line\nX-Injected=1",
      "\n[Desktop Entry]\nExec=evil",
      "tab\there",
      "carriage\rreturn",
      "\\n\\s\\t escapes as text",
      "ünïcødé ☃",
      "=equals",
  };
  int n = 0;
  for (const auto& dir : awkward) {
    SCOPED_TRACE(dir);
    // Only the program path carries the awkward name. The marker and desktop file names stay
    // plain, since both are pasted into single-quoted shell text.
    const fs::path program = root() / "apps" / std::to_string(n) / dir / "tellanvoss";
    const fs::path marker = root() / ("launched-" + std::to_string(n));
    const fs::path desktop = root() / ("entry-" + std::to_string(n) + ".desktop");
    ++n;
    const std::string text = autostart_entry_text(program.string());
    test::spit(desktop, text);

    // One line per key: nothing in the path adds a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    const test::CommandResult validated =
        test::run_command("desktop-file-validate '" + desktop.string() + "'");
    EXPECT_EQ(validated.exit_code, 0) << validated.output;
    // The validator can print warnings and still exit with 0, so silence is required too.
    EXPECT_EQ(validated.output, "");

    // A path split at a space or cut at a quote would give a different vector.
    EXPECT_EQ(glib_exec_argv(desktop), std::vector<std::string>{program.string()});

    // GLib's own launcher starts exactly that program. (Its check that the
    // program exists reads the Exec before the field codes are expanded, so
    // a path with "%" cannot be launched by GLib whatever the escaping.)
    if (dir.find('%') != std::string::npos) continue;
    fs::create_directories(program.parent_path());
    // The script records the path it was started by. With '%s' nothing in that path is interpreted
    // and no newline is added, so the comparison can be exact.
    test::spit(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    GOwned<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(desktop.c_str()));
    ASSERT_NE(info, nullptr);
    GError* raw_error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &raw_error);
    // Null after a successful launch, in which case the deleter is not called.
    GOwned<GError> error(raw_error);
    ASSERT_TRUE(launched) << error->message;
    // The launch does not wait for the script, so the marker gets up to 250 x 20 ms, or 5 s, to
    // appear.
    for (int i = 0; i < 250 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    // The shell's redirection creates the marker before printf fills it, so a file that exists may
    // still be empty for a moment.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::slurp(marker), program.string());
  }
}

}  // namespace
}  // namespace tv
