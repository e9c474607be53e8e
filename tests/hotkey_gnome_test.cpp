// The GNOME keybinding through the real gsettings and the real media-keys
// schema, with the keyfile backend in the test's own XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include "lib/hotkey.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

const std::string kOurs = std::string("'") + kKeybindingPath + "'";
const std::string kRelocatable =
    std::string(kMediaKeysSchema) + ".custom-keybinding:" + kKeybindingPath;

class GnomeHotkeyTest : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    test::set_env("GSETTINGS_BACKEND", "keyfile");
    test::set_env("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    // Counts the runs, then hands them to the real tool.
    standin("gsettings",
            "echo \"$*\" >> \"$TMPDIR/gsettings.log\"\nexec /usr/bin/gsettings \"$@\"");
  }
  // Returns the text just as the tool prints it, so expected values carry the quotes round strings
  // and the closing newline. A failed run is recorded as a test failure and gives an empty string,
  // and the test goes on.
  std::string get(const std::string& schema, const std::string& key) {
    auto out = run_gsettings({"get", schema, key});
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? std::string(*out) : std::string();
  }
  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::string text = test::slurp(root() / "tmp/gsettings.log");
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
};

TEST_F(GnomeHotkeyTest, FirstBindingAddsOurPathAndWritesTheThreeKeys) {
  // Proves the list starts empty, so the single entry found after binding was put there by the
  // call under test. An empty array is printed with its type in front, hence "@as []".
  EXPECT_EQ(get(kMediaKeysSchema, "custom-keybindings"), "@as []\n");
  Settings s = default_settings();
  s.port = 8000;
  ASSERT_TRUE(bind_gnome_hotkey(s).ok());
  EXPECT_EQ(get(kMediaKeysSchema, "custom-keybindings"), "[" + kOurs + "]\n");
  EXPECT_EQ(get(kRelocatable, "name"), "'Tellanvoss dictation'\n");
  // Port 8000 differs from the default of 7423, so this would fail if the command were built from
  // anything but the settings passed in.
  EXPECT_EQ(get(kRelocatable, "command"),
            "'/usr/bin/curl -s -m 2 -X POST http://127.0.0.1:8000/toggle'\n");
  EXPECT_EQ(get(kRelocatable, "binding"), "'<Control>space'\n");
  // Shows that the values went to the keyfile under the test's own home, not to the settings of
  // the user who runs the tests.
  EXPECT_TRUE(fs::exists(home() / ".config/glib-2.0/settings/keyfile"));
}

TEST_F(GnomeHotkeyTest, AnotherPathStaysFirstAndOursIsNotAddedTwice) {
  const std::string other =
      "'/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/'";
  ASSERT_TRUE(
      run_gsettings({"set", kMediaKeysSchema, "custom-keybindings", "[" + other + "]"}).ok());
  ASSERT_TRUE(bind_gnome_hotkey(default_settings()).ok());
  EXPECT_EQ(get(kMediaKeysSchema, "custom-keybindings"), "[" + other + ", " + kOurs + "]\n");

  // The runs so far, including those made by get(), are in the log too. Removing it leaves the
  // second binding alone to be counted.
  fs::remove(root() / "tmp/gsettings.log");
  Settings s = default_settings();
  s.shortcut = "<Super>d";
  ASSERT_TRUE(bind_gnome_hotkey(s).ok());
  // The log has to be read before the get() below, which would add a fifth line.
  const auto log = runs();
  ASSERT_EQ(log.size(), 4u);  // one read, three key writes, no list write
  EXPECT_EQ(log[0], std::string("get ") + kMediaKeysSchema + " custom-keybindings");
  // The shortcut is passed bare, and the tool adds the quotes seen when it is read back. The log
  // joins arguments with spaces, so it can't show where one ends; a later test covers that.
  EXPECT_EQ(log[3], "set " + kRelocatable + " binding <Super>d");
  EXPECT_EQ(get(kRelocatable, "binding"), "'<Super>d'\n");
}

// Input is the list as the tool prints it, and the result is a list without the trailing newline,
// ready to be an argument. Both empty forms, with and without the "@as" type, give a list of one,
// with no stray comma before our path. In the last case the doubled closing bracket is reduced to
// one.
TEST_F(GnomeHotkeyTest, ListTextForms) {
  const std::string other = "'/a/'";
  EXPECT_EQ(keybindings_with_ours("@as []\n"), "[" + kOurs + "]");
  EXPECT_EQ(keybindings_with_ours(" [] "), "[" + kOurs + "]");
  EXPECT_EQ(keybindings_with_ours("[" + other + "]\n"), "[" + other + ", " + kOurs + "]");
  EXPECT_EQ(keybindings_with_ours("['/a/', '/b/']]"), "['/a/', '/b/', " + kOurs + "]");
}

TEST_F(GnomeHotkeyTest, OutsideGnomeTheBindingIsRefusedWithoutRunningGsettings) {
  Settings s = default_settings();
  s.port = 9001;
  // The last value is a byte that is not valid UTF-8, which has to be refused like another
  // desktop's name.
  const char* desktops[] = {"KDE", "sway:wlroots", "\xFF"};
  for (const char* d : desktops) {
    test::set_env("XDG_CURRENT_DESKTOP", d);
    auto bound = bind_gnome_hotkey(s);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(),
              "not a GNOME session \u2014 bind a key manually to: curl -X POST "
              "http://127.0.0.1:9001/toggle");
  }
  test::unset_env("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(bind_gnome_hotkey(s).ok());
  // Must stay ahead of the loop below, whose successful bindings create the log.
  EXPECT_FALSE(fs::exists(root() / "tmp/gsettings.log"));
  // Letter case does not matter, and "GNOME-Classic" shows that an entry need not equal the word
  // GNOME, just contain it.
  for (const char* d : {"GNOME", "gnome", "Unity:GNOME-Classic", "ubuntu:GnOmE"}) {
    test::set_env("XDG_CURRENT_DESKTOP", d);
    EXPECT_TRUE(bind_gnome_hotkey(s).ok()) << d;
  }
}

TEST_F(GnomeHotkeyTest, FailuresOfTheTool) {
  // The error is made of the command line and the trimmed standard error; the "partial" on
  // standard output must not appear in it.
  standin("gsettings", "echo 'partial' ; echo '  No such schema “x”  ' >&2; exit 1");
  auto failed = bind_gnome_hotkey(default_settings());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), std::string("gsettings get ") + kMediaKeysSchema +
                                " custom-keybindings: No such schema “x”");

  // A tool ended by a signal has no exit code and here wrote nothing, so it still counts as failed
  // and the message stops after the colon.
  standin("gsettings", "kill -9 $$");
  EXPECT_EQ(run_gsettings({"list-schemas"}).error(), "gsettings list-schemas: ");

  test::set_env("PATH", standins().string());
  fs::remove(standins() / "gsettings");
  EXPECT_EQ(bind_gnome_hotkey(default_settings()).error(),
            "gsettings: No such file or directory (os error 2)");
}

TEST_F(GnomeHotkeyTest, TheToolGetsItsArgumentsAsTheyAreAndNoInput) {
  // Each argument on a line of its own, then what standard input is; then
  // far more on both streams than a pipe holds, standard error first.
  standin("gsettings",
          "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$TMPDIR/args\"\n"
          "readlink /proc/self/fd/0 > \"$TMPDIR/stdin\"\n"
          "head -c 1000000 /dev/zero | tr '\\0' e >&2\n"
          "head -c 1000000 /dev/zero | tr '\\0' o");
  // A shell would expand, split or drop parts of these. The empty last argument must survive as
  // well, and shows up as "[]".
  const std::vector<std::string> args = {"set", "a b", "$HOME `id` ; *", "'q' \"d\"", ""};
  auto out = run_gsettings(args);
  ASSERT_TRUE(out.ok()) << out.error();
  // The script fills standard error before it writes here. A reader that waited for the end of
  // standard output first would hang, as the script would be blocked on a full pipe.
  EXPECT_EQ(*out, std::string(1000000, 'o'));
  EXPECT_EQ(test::slurp(root() / "tmp/args"), "[set]\n[a b]\n[$HOME `id` ; *]\n['q' \"d\"]\n[]\n");
  EXPECT_EQ(test::slurp(root() / "tmp/stdin"), "/dev/null\n");
}

TEST_F(GnomeHotkeyTest, StartupBindingChoosesThePathAndLogs) {
  GlobalShortcuts none(nullptr);  // no display in this test
  // Being set is enough to choose the GNOME route, even with an empty value; the last step of this
  // test unsets it to reach the X11 route.
  test::set_env("WAYLAND_DISPLAY", "");
  // GoogleTest allows one stderr capture at a time, so each one is fetched before the next begins.
  testing::internal::CaptureStderr();
  bind_hotkey_at_startup(default_settings(), none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] GNOME hotkey bound: <Control>space\n");
  // A stored shortcut with white space around it is bound without it.
  Settings spaced = default_settings();
  spaced.shortcut = "<Super>d ";
  testing::internal::CaptureStderr();
  bind_hotkey_at_startup(spaced, none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tellanvoss] GNOME hotkey bound: <Super>d\n");
  EXPECT_EQ(get(kRelocatable, "binding"), "'<Super>d'\n");
  test::set_env("XDG_CURRENT_DESKTOP", "KDE");
  testing::internal::CaptureStderr();
  bind_hotkey_at_startup(default_settings(), none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] hotkey: not a GNOME session \u2014 bind a key manually to: curl -X POST "
            "http://127.0.0.1:7423/toggle\n");
  // The desktop is still KDE here, yet the message is now about X. The X11 route does not depend
  // on the desktop name, and it shows the stored "<Control>space" as "Control+Space".
  test::unset_env("WAYLAND_DISPLAY");
  testing::internal::CaptureStderr();
  bind_hotkey_at_startup(default_settings(), none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] hotkey Control+Space: no X display to register \"Control+Space\" with\n");
}

}  // namespace
}  // namespace tv
