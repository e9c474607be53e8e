// The start-up sequence of the real program under Xvfb and openbox: its
// diagnostics and their order, the files it creates or leaves alone, the
// windows it shows, and the engine check that must not hold up the GUI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "settings/settings.h"
#include "support/app_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppTest;
using test::joined;
using test::kHotkeyLine;

constexpr const char* kSetupLine = "[tellanvoss] finishing speech engine setup in the background";
constexpr const char* kRejectedLine =
    "[tellanvoss] settings.json could not be read; using the defaults (the file is kept)";

// Position of the first line starting with `prefix`; npos when there is none.
size_t position(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return std::string::npos;
}

size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0;
  }));
}

class StartupTest : public AppTest {};

TEST_F(StartupTest, FreshHomeGetsEveryFileTheWidgetAndTheBackgroundSetup) {
  // No settings.json, no interpreter, no model.
  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  const auto hotkey = (*app)->wait_for_line(kHotkeyLine, 30s);
  ASSERT_TRUE(hotkey) << joined((*app)->own_lines());
  const auto setup = (*app)->wait_for_line(kSetupLine, 15s);
  ASSERT_TRUE(setup) << joined((*app)->own_lines());
  // The delayed starter waits 2 s before it starts the job.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(setup->at - hotkey->at);
  EXPECT_GE(delay.count(), 1900);
  EXPECT_LE(delay.count(), 5000);

  const auto lines = (*app)->own_lines();
  const size_t endpoint = position(lines, "[tellanvoss] control endpoint ");
  ASSERT_NE(endpoint, std::string::npos) << joined(lines);
  EXPECT_NE(lines[endpoint].find("127.0.0.1:7423"), std::string::npos) << lines[endpoint];
  // The endpoint task and the hotkey step race for the first two lines; the
  // setup line comes last.
  EXPECT_LT(endpoint, 2u);
  EXPECT_LT(position(lines, kHotkeyLine), 2u);
  EXPECT_EQ(position(lines, kSetupLine), lines.size() - 1) << joined(lines);
  EXPECT_EQ(lines.size(), 3u) << joined(lines);

  // All eight keys with their defaults, in the record's order.
  const auto saved = ordered_json::parse(test::slurp(settings_file()));
  EXPECT_EQ(saved, settings_to_json(default_settings()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"shortcut", "autoPaste", "pasteCombo",
                                            "restoreClipboard", "widgetCorner", "widgetMargin",
                                            "model", "port"}));
  EXPECT_EQ(test::slurp(config() / "transcribe.py"),
            test::slurp(fs::path(TELLANVOSS_SOURCE_DIR) / "src/engine/transcribe.py"));

  // The widget in the bottom-right corner of the 1280 x 800 screen, 24 px
  // from the edges; the other two windows stay hidden.
  ASSERT_TRUE(wait_viewable(test::kWidgetTitle, 10s));
  const auto widget = *viewable(test::kWidgetTitle);
  EXPECT_EQ(widget.width, 340u);
  EXPECT_EQ(widget.height, 84u);
  EXPECT_EQ(widget.x, 1280 - 340 - 24);
  EXPECT_EQ(widget.y, 800 - 84 - 24);
  EXPECT_FALSE(viewable(test::kSettingsTitle));
  EXPECT_FALSE(viewable(test::kHistoryTitle));
}

TEST_F(StartupTest, KeptPortThreeRecoveredEntriesAndACompleteEngine) {
  engine_in_place();
  const uint16_t port = free_port();
  // The shortcut as a hand edit may leave it, with a space after it: bound
  // all the same (the hotkey line below), and kept in the file as it is.
  write_settings({{"port", port}, {"widgetCorner", "top-left"}, {"shortcut", "<Control>space "}});
  // Three dictations a killed run left behind (one with its raw capture),
  // and one that finished.
  fs::create_directories(data() / "audio");
  std::vector<std::string> ids;
  for (EntryStatus status : {EntryStatus::Recording, EntryStatus::Transcribing,
                             EntryStatus::Done, EntryStatus::Recording}) {
    Entry e = add_entry(new_entry(1'700'000'000'000 + ids.size()));
    ASSERT_TRUE(update_entry(e.id, [&](Entry& x) { x.status = status; }));
    ids.push_back(e.id);
  }
  test::spit(data() / "audio" / (ids[3] + ".raw"), std::string(16001, '\x01'));

  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_line(kHotkeyLine, 30s)) << joined((*app)->own_lines());
  ASSERT_TRUE((*app)->wait_for_line("[tellanvoss] control endpoint on http://127.0.0.1:" +
                                        std::to_string(port),
                                    10s))
      << joined((*app)->own_lines());
  // Time enough for the delayed starter, had the check failed.
  std::this_thread::sleep_for(4s);
  const auto lines = (*app)->own_lines();
  EXPECT_EQ(count(lines, "[tellanvoss] 3 interrupted recording(s) kept for retry"), 1u)
      << joined(lines);
  EXPECT_LT(position(lines, "[tellanvoss] 3 interrupted"), position(lines, kHotkeyLine));
  EXPECT_EQ(position(lines, kSetupLine), std::string::npos) << joined(lines);
  EXPECT_EQ(position(lines, kRejectedLine), std::string::npos);
  EXPECT_TRUE(fs::exists(data() / "audio" / (ids[3] + ".wav")));
  // The import check did run.
  EXPECT_EQ(count(python_log(), "GDK_BACKEND=x11 -c import faster_whisper"), 1u)
      << joined(python_log());

  Settings expected = default_settings();
  expected.port = port;
  expected.widgetCorner = WidgetCorner::TopLeft;
  expected.shortcut = "<Control>space ";
  EXPECT_EQ(test::slurp(settings_file()), dump_json(settings_to_json(expected), 2));

  const auto widget = viewable(test::kWidgetTitle);
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->x, 24);
  EXPECT_EQ(widget->y, 24);
}

TEST_F(StartupTest, ASettingsFileThatCannotBeReadIsKept) {
  // Readable JSON, but not a settings record: nothing of it is used.
  const std::string text = "{\"port\": 8080, \"autoPaste\": \"yes\"}";
  fs::create_directories(config());
  test::spit(settings_file(), text);
  struct stat before {};
  ASSERT_EQ(::stat(settings_file().c_str(), &before), 0);

  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_line(kHotkeyLine, 30s)) << joined((*app)->own_lines());
  ASSERT_TRUE((*app)->wait_for_line("[tellanvoss] control endpoint", 10s));
  const auto lines = (*app)->own_lines();
  EXPECT_EQ(position(lines, kRejectedLine), 0u) << joined(lines);
  EXPECT_EQ(count(lines, kRejectedLine), 1u);
  // The defaults are in force (the port is the default one) ...
  EXPECT_NE(lines[position(lines, "[tellanvoss] control endpoint")].find("127.0.0.1:7423"),
            std::string::npos);
  // ... and the file is as it was, not even rewritten.
  struct stat after {};
  ASSERT_EQ(::stat(settings_file().c_str(), &after), 0);
  EXPECT_EQ(test::slurp(settings_file()), text);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(config() / "settings.json.tmp"));
}

TEST_F(StartupTest, TheEngineCheckLeavesTheGuiThreadFree) {
  // An import check that takes 25 s: the window must be served meanwhile.
  engine_in_place(25s);
  write_settings({{"port", free_port()}});
  auto app = start_app();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_line(kHotkeyLine, 30s)) << joined((*app)->own_lines());
  ASSERT_TRUE(test::wait_until([&] { return !python_log().empty(); }, 10s));
  const auto check_began = test::Clock::now();
  ASSERT_TRUE(wait_viewable(test::kWidgetTitle, 10s));
  const auto widget = viewable(test::kWidgetTitle);
  EXPECT_TRUE(test::answers_ping(display(), widget->id, 5s));
  // Well before the import check could have ended.
  EXPECT_LT(test::Clock::now() - check_began, 15s);
  EXPECT_EQ(python_log().size(), 1u);
  EXPECT_EQ(position((*app)->own_lines(), kSetupLine), std::string::npos);
}

TEST_F(StartupTest, DisplayBackendAsTheEngineCheckSeesIt) {
  struct Case {
    const char* native;  // TELLANVOSS_NATIVE_WAYLAND, null: unset
    const char* backend;  // GDK_BACKEND before the start, null: unset
    std::string seen;
  };
  const std::vector<Case> cases = {
      {nullptr, "wayland", "x11"},
      {nullptr, nullptr, "x11"},
      {"", nullptr, "unset"},
      {"1", "x11,wayland", "x11,wayland"},
      // A value that is not UTF-8 counts as unset.
      {"\xff", "x11,wayland", "x11"},
  };
  engine_in_place();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.native ? c.native : "(unset)") + " / " +
                 (c.backend ? c.backend : "(unset)"));
    fs::remove(root() / "python.log");
    c.native ? test::set_env("TELLANVOSS_NATIVE_WAYLAND", c.native)
             : test::unset_env("TELLANVOSS_NATIVE_WAYLAND");
    c.backend ? test::set_env("GDK_BACKEND", c.backend) : test::unset_env("GDK_BACKEND");
    write_settings({{"port", free_port()}});
    auto app = start_app();
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(test::wait_until([&] { return !python_log().empty(); }, 30s))
        << joined((*app)->own_lines());
    EXPECT_EQ(python_log()[0], "GDK_BACKEND=" + c.seen + " -c import faster_whisper");
  }
}

}  // namespace
}  // namespace tv
