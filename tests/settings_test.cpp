/*
 * Checks how settings travel between memory and settings.json, where that file lives, and how an
 * accelerator such as "<Control>space" becomes "Control+Space". The fixture gives each test a home
 * directory of its own, and the paths under test are derived from HOME. Tests place a file there,
 * either as raw text or by saving, and load it again together with a state that separates a parsed
 * file from a rejected or a missing one. That state matters because both failures yield the
 * defaults. Save errors are provoked with real obstacles in the file system, and a last group of
 * writers saves from several threads at once.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public test::IsolatedTest {
 protected:
  fs::path file() const { return home() / ".config/tellanvoss/settings.json"; }
  // Bypasses save_settings, so malformed text and invalid bytes can be stored as they are. The
  // directory has to be made here because nothing may have been saved yet.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    test::spit(file(), text);
  }
};

// Compared byte for byte, so the order of the keys, the two-space indent and the absence of a
// final newline are all part of the expectation.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"shortcut\": \"<Control>space\",\n"
    "  \"autoPaste\": true,\n"
    "  \"pasteCombo\": \"ctrl-v\",\n"
    "  \"restoreClipboard\": true,\n"
    "  \"widgetCorner\": \"bottom-right\",\n"
    "  \"widgetMargin\": 24,\n"
    "  \"model\": \"small.en\",\n"
    "  \"port\": 7423\n"
    "}";

TEST_F(SettingsTest, DirectoriesFollowHome) {
  EXPECT_EQ(config_dir(), home() / ".config/tellanvoss");
  // Must come before the call to data_dir(), which creates the directory as a side effect.
  // Afterwards the check could no longer hold.
  EXPECT_FALSE(fs::exists(home() / ".local/share/tellanvoss"));
  EXPECT_EQ(data_dir(), home() / ".local/share/tellanvoss");
  EXPECT_TRUE(fs::is_directory(home() / ".local/share/tellanvoss"));

  // An empty HOME still counts as set and gives a path without a leading "./". An unset one gives
  // "./.config", and the two compare as different paths.
  test::set_env("HOME", "");
  EXPECT_EQ(config_dir(), fs::path(".config/tellanvoss"));
}

TEST_F(SettingsTest, UnsetOrNonUtf8HomeGivesPathsUnderTheWorkingDirectory) {
  // The paths in this test are relative, so the working directory is moved into the scratch tree.
  // Otherwise the directories and the file would be created wherever the tests were started.
  test::ScopedCwd cwd(root());
  for (bool unset : {true, false}) {
    if (unset) {
      test::unset_env("HOME");
    } else {
      // The byte FF cannot occur in UTF-8, so this value must be treated as if HOME were unset.
      test::set_env("HOME", "/tmp/\xFF");
    }
    EXPECT_EQ(config_dir(), fs::path("./.config/tellanvoss"));
    EXPECT_EQ(data_dir(), fs::path("./.local/share/tellanvoss"));
    EXPECT_TRUE(fs::is_directory(root() / ".local/share/tellanvoss"));
    ASSERT_TRUE(save_settings(default_settings()).ok());
    EXPECT_TRUE(fs::exists(root() / ".config/tellanvoss/settings.json"));
  }
}

TEST_F(SettingsTest, SavingDefaultsWritesTheExactFileAndNoTemporary) {
  ASSERT_TRUE(save_settings(default_settings()).ok());
  EXPECT_EQ(test::slurp(file()), kDefaultFile);
  // The text is first written to a temporary file beside the target, and none may remain after a
  // successful save.
  EXPECT_EQ(test::temporaries_beside(file()), std::vector<std::string>{});
  const auto loaded = load_settings_with_state();
  EXPECT_EQ(loaded.state, SettingsFileState::Parsed);
  EXPECT_EQ(loaded.settings, default_settings());
}

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  const auto loaded = load_settings_with_state();
  EXPECT_EQ(loaded.state, SettingsFileState::Missing);
  EXPECT_EQ(loaded.settings, default_settings());
}

TEST_F(SettingsTest, TextsAreWrittenWithMinimalEscapingAndReadBack) {
  // The values mix characters JSON must escape (quote, backslash, tab) with ones it may leave
  // alone (accented letters, the euro sign, the slash). A negative margin and port 0 are valid and
  // must survive the round trip.
  Settings s = default_settings();
  s.shortcut = "<Super>é\"\\\t";
  s.model = "ünï/cödé €";
  s.widgetMargin = -10;
  s.widgetCorner = WidgetCorner::TopLeft;
  s.port = 0;
  ASSERT_TRUE(save_settings(s).ok());
  const std::string text = test::slurp(file());
  EXPECT_NE(text.find("\"shortcut\": \"<Super>é\\\"\\\\\\t\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"model\": \"ünï/cödé €\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"widgetMargin\": -10,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"widgetCorner\": \"top-left\","), std::string::npos) << text;
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsTest, ReadingTable) {
  Settings port8080 = default_settings();
  port8080.port = 8080;
  Settings margin = default_settings();
  margin.widgetMargin = -10;
  Settings corner = default_settings();
  corner.widgetCorner = WidgetCorner::TopLeft;
  // Settings may also be given as an array, matched by position: the first element is the
  // shortcut, the second autoPaste. Fields past its end keep their defaults.
  Settings array = default_settings();
  array.shortcut = "<Super>d";
  array.autoPaste = false;
  Settings limits = default_settings();
  limits.widgetMargin = INT32_MIN;
  limits.port = 65535;
  const Settings d = default_settings();

  // The rules are strict on values and lenient on unknown keys. Port 65535 passes while 70000 and
  // -1 do not, and 24.0 is refused for the margin although it equals 24. A repeated key rejects
  // the file, whereas an unknown one is skipped with whatever it contains.
  struct Case {
    std::string text;
    Settings expected;
    SettingsFileState state;
  } cases[] = {
      {R"({"port": 8080})", port8080, SettingsFileState::Parsed},
      {R"({"Port": 8080})", d, SettingsFileState::Parsed},  // other key: skipped
      {R"({"widgetMargin": -10})", margin, SettingsFileState::Parsed},
      {R"({"widgetCorner": {"top-left": null}})", corner, SettingsFileState::Parsed},
      {R"(["<Super>d", false])", array, SettingsFileState::Parsed},
      {R"({"widgetMargin": -2147483648, "port": 65535})", limits, SettingsFileState::Parsed},
      {R"({"extra": {"deep": [1, 2.5, null]}, "extra2": "x"})", d, SettingsFileState::Parsed},
      {" {}\r\n\t", d, SettingsFileState::Parsed},
      // Every rejection gives all eight defaults.
      {R"({"port": 70000, "model": "x"})", d, SettingsFileState::Rejected},
      {R"({"port": -1})", d, SettingsFileState::Rejected},
      {R"({"shortcut": null})", d, SettingsFileState::Rejected},
      {R"({"widgetMargin": 24.0})", d, SettingsFileState::Rejected},
      {R"({"widgetMargin": 2.4e1})", d, SettingsFileState::Rejected},
      {R"({"widgetMargin": 2147483648})", d, SettingsFileState::Rejected},
      {R"({"autoPaste": 1})", d, SettingsFileState::Rejected},
      {R"({"widgetCorner": "Top-Left"})", d, SettingsFileState::Rejected},
      {R"({"widgetCorner": {"top-left": 1}})", d, SettingsFileState::Rejected},
      {R"({"widgetCorner": {"top-left": null, "top-right": null}})", d,
       SettingsFileState::Rejected},
      {R"({"port": 1, "port": 2})", d, SettingsFileState::Rejected},
      {R"({"port": 1,})", d, SettingsFileState::Rejected},
      {"{\"port\": 1} // note", d, SettingsFileState::Rejected},
      {"\xEF\xBB\xBF{\"port\": 1}", d, SettingsFileState::Rejected},
      {"", d, SettingsFileState::Rejected},
      {" \n ", d, SettingsFileState::Rejected},
      {R"(["a", true, "ctrl-v", true, "top-left", 1, "m", 2, "ninth"])", d,
       SettingsFileState::Rejected},
      {"null", d, SettingsFileState::Rejected},
      {"7423", d, SettingsFileState::Rejected},
      {R"("text")", d, SettingsFileState::Rejected},
      {"{\"model\": \"\xFF\"}", d, SettingsFileState::Rejected},  // not UTF-8
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto loaded = load_settings_with_state();
    // Many cases expect the defaults whether the file was accepted or not, so the values alone
    // could not tell the two outcomes apart.
    EXPECT_EQ(loaded.state, c.state) << c.text;
    EXPECT_EQ(loaded.settings, c.expected) << c.text;
    // Reading never touches the file.
    EXPECT_EQ(test::slurp(file()), c.text);
  }
}

TEST_F(SettingsTest, ObjectFormCornerIsWrittenBackAsText) {
  write(R"({"widgetCorner": {"top-left": null}, "widgetMargin": -10})");
  // Two spellings of the corner can be read, but one is written, so loading and saving turns the
  // object form into plain text.
  ASSERT_TRUE(save_settings(load_settings()).ok());
  const std::string text = test::slurp(file());
  EXPECT_NE(text.find("\"widgetCorner\": \"top-left\","), std::string::npos);
  EXPECT_NE(text.find("\"widgetMargin\": -10,"), std::string::npos);
}

TEST_F(SettingsTest, UnreadableFileIsRejectedNotMissing) {
  if (geteuid() == 0) {
    // root reads through permissions; a directory in the file's place is unreadable for all.
    fs::create_directories(file());
  } else {
    write("{}");
    fs::permissions(file(), fs::perms::none);
  }
  // Missing is kept for the case where nothing is there. A file that exists but cannot be read
  // must not pass for a first start.
  EXPECT_EQ(load_settings_with_state().state, SettingsFileState::Rejected);
}

TEST_F(SettingsTest, SaveErrorsNameWhatFailed) {
  // The configuration directory cannot be created: a file stands in its way.
  fs::create_directories(home() / ".config");
  test::spit(home() / ".config/tellanvoss", "not a directory");
  auto blocked = save_settings(default_settings());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");  // the bare text, no prefix
  fs::remove(home() / ".config/tellanvoss");

  // The temporary file cannot be written whole; settings.json keeps its
  // old content.
  ASSERT_TRUE(save_settings(default_settings()).ok());
  // The model alone is 4096 bytes, well over the limit of 1024 set below, so the write is bound to
  // stop partway.
  Settings large = default_settings();
  large.model = std::string(4096, 'm');
  {
    test::FileSizeLimit limit(1024);
    auto unwritable = save_settings(large);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), "write settings.json: File too large (os error 27)");
  }
  // The failed write hit the temporary file, not settings.json, so the old text is intact and the
  // unfinished file has been removed.
  EXPECT_EQ(test::slurp(file()), kDefaultFile);
  EXPECT_EQ(test::temporaries_beside(file()), std::vector<std::string>{});

  // The rename fails: settings.json is a non-empty directory.
  fs::remove(file());
  fs::create_directories(file() / "x");
  auto unreplaceable = save_settings(default_settings());
  ASSERT_FALSE(unreplaceable.ok());
  // Compares just the beginning, since the rest is the system's own wording for the failed rename.
  EXPECT_EQ(unreplaceable.error().rfind("replace settings.json: ", 0), 0u) << unreplaceable.error();
  EXPECT_EQ(test::temporaries_beside(file()), std::vector<std::string>{});
}

TEST_F(SettingsTest, ConcurrentSavesNeverLeaveAMixedFile) {
  Settings a = default_settings();
  // The sizes differ widely on purpose: if a short write landed inside a long one, the result
  // would be neither a nor b, or would not parse at all.
  a.model = std::string(200000, 'a');
  Settings b = default_settings();
  b.model = "b";
  b.port = 1;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Odd threads save a and even ones b, 30 times each. The ASSERT ends just the thread it
      // fails in.
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(save_settings(t % 2 ? a : b).ok());
    });
  }
  for (auto& w : writers) w.join();
  const auto loaded = load_settings_with_state();
  ASSERT_EQ(loaded.state, SettingsFileState::Parsed);
  // Either value may win, as the order of the last saves is not fixed. What counts is that the
  // file is wholly one of them.
  EXPECT_TRUE(loaded.settings == a || loaded.settings == b);
}

// The conversion judges nothing and has an answer for each text. Modifier names are joined with
// "+", and the key gets a capital first letter if that letter is ASCII, so "k" becomes "K" but
// "éa" stays. Text before the first bracket is dropped, as in "ab<Shift>x", an unclosed bracket
// returns the input unchanged, and empty brackets leave a bare "+".
TEST(ShortcutConversion, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"<Control>space", "Control+Space"},
      {"<Control><Alt>k", "Control+Alt+K"},
      {"<Super>F12", "Super+F12"},
      {"<Primary>space", "Primary+Space"},
      {"space", "Space"},
      {"<Control>", "Control"},
      {"ab<Shift>x", "Shift+X"},
      {"<Control", "<Control"},
      {"<>a", "+A"},
      {"", ""},
      {"<Control>éa", "Control+éa"},
  };
  for (const auto& [accel, expected] : cases) {
    EXPECT_EQ(gtk_accel_to_shortcut(accel), expected) << accel;
  }
}

}  // namespace
}  // namespace tv
