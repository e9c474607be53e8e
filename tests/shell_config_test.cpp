// The application configuration compiled into the program.
#include "lib/app_config.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/shell_commands.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// The tests build the configuration afresh with build_app_config and compare it with what is
// expected here, sharing no state. Metadata, windows, command grants and icon pixels are checked
// against literals, so a deliberate change to one of them needs the same change here. The script
// digests are instead computed from the files in the dist directory and follow the page build
// without an edit.
TEST(AppConfig, Metadata) {
  const auto c = build_app_config();
  EXPECT_EQ(c.product_name, "Tellanvoss");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.description,
            "Offline system-wide dictation: hotkey, speak, stop — text lands in whatever is focused.");
  EXPECT_EQ(c.package_name, "tellanvoss");
  EXPECT_FALSE(c.identifier.empty());
}

TEST(AppConfig, ThreeWindowDefinitions) {
  const auto c = build_app_config();
  struct Expected {
    const char* label;
    const char* page;
    const char* title;
    int width, height;
    bool decorations, transparent, shadow, on_top, all_workspaces, skip_taskbar, focus_on_show,
        focusable, resizable;
  };
  // Rows are filled by position, and swapping two of the nine flags would still compile. The
  // widget row reads: no decorations, transparent, no shadow, on top, on all workspaces, off the
  // taskbar, then no focus on show, not focusable, not resizable.
  const Expected expected[] = {
      {"widget", "widget.html", "Tellanvoss", 340, 84, false, true, false, true, true, true, false,
       false, false},
      {"settings", "settings.html", "Tellanvoss Settings", 560, 600, true, false, true, false,
       false, false, true, true, false},
      {"history", "history.html", "Tellanvoss History", 680, 640, true, false, true, false, false,
       false, true, true, true},
  };
  // A fatal check, because the loop below indexes three windows without looking at the size again.
  ASSERT_EQ(c.windows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& w = c.windows[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.decorations, e.decorations);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.shadow, e.shadow);
    EXPECT_EQ(w.always_on_top, e.on_top);
    EXPECT_EQ(w.all_workspaces, e.all_workspaces);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(w.focus_on_show, e.focus_on_show);
    EXPECT_EQ(w.focusable, e.focusable);
    EXPECT_EQ(w.resizable, e.resizable);
    // Not a column of the table, since the answer is the same for all three windows: none starts
    // out visible.
    EXPECT_FALSE(w.visible);
  }
}

TEST(AppConfig, ShellCommandsGrantedToThePagesByModule) {
  const auto c = build_app_config();
  // Granted commands per module; they add up to the 92 checked below. A module with 0 is still
  // listed, so that its commands pass the module check and the absence of grants is itself
  // asserted.
  const std::map<std::string, size_t> expected{
      {"app", 8},   {"event", 4}, {"image", 5},   {"menu", 22},  {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}, {"global-shortcut", 0},
  };
  // Every command appears once.
  std::set<std::pair<std::string_view, std::string_view>> names;
  for (const auto& sc : c.shell_commands) {
    // insert() gives false for a pair already present, which is how a repeated command shows up.
    EXPECT_TRUE(names.insert({sc.module, sc.command}).second) << sc.module << "|" << sc.command;
    EXPECT_TRUE(expected.count(std::string(sc.module))) << sc.module;
  }
  for (const char* window : {"widget", "settings", "history"}) {
    size_t total = 0;
    for (const auto& [module, count] : expected) {
      EXPECT_EQ(shell::granted_count(c, module, window), count) << window << " " << module;
      total += shell::granted_count(c, module, window);
    }
    EXPECT_EQ(total, 92u) << window;
  }
  // A window the capability does not name gets nothing.
  EXPECT_EQ(shell::granted_count(c, "event", "other"), 0u);
  using shell::ShellAccess;
  EXPECT_EQ(shell::shell_command_access(c, {"event", "listen"}, "widget"), ShellAccess::Granted);
  // A command that exists but is withheld gives NotGranted, while a name the module lacks gives
  // Unknown, even in a module that has grants.
  EXPECT_EQ(shell::shell_command_access(c, {"global-shortcut", "register"}, "settings"),
            ShellAccess::NotGranted);
  EXPECT_EQ(shell::shell_command_access(c, {"window", "set_title"}, "history"),
            ShellAccess::NotGranted);
  EXPECT_EQ(shell::shell_command_access(c, {"event", "nope"}, "widget"), ShellAccess::Unknown);
}

TEST(AppConfig, ScriptDigestsInPolicySourceForm) {
  const auto c = build_app_config();
  const fs::path dist = TELLANVOSS_DIST_DIR;
  std::set<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.path().extension() != ".js") continue;
    const std::string bytes = test::slurp(e.path());
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    guint8 digest[32];
    // In and out: the buffer's capacity going in, the number of bytes written coming out, which
    // the encoding below uses as its length.
    gsize n = sizeof digest;
    g_checksum_get_digest(sum, digest, &n);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, n);
    // The single quotes belong to the form a content security policy expects for a hash source, so
    // they are part of the compared text.
    expected.insert("'sha256-" + std::string(b64) + "'");
    g_free(b64);
  }
  EXPECT_EQ(std::set<std::string>(c.script_hashes.begin(), c.script_hashes.end()), expected);
  // The set comparison hides repeats, so the sizes are compared too. Two scripts with the same
  // bytes count once in `expected`, and the configuration must also list their digest once.
  EXPECT_EQ(c.script_hashes.size(), expected.size());
}

TEST(AppConfig, WindowIconIs32By32Rgba) {
  const auto c = build_app_config();
  ASSERT_EQ(c.icon_size, 32);
  // 32 x 32 pixels of 4 bytes. Both size checks are fatal because px() indexes without a bounds
  // check.
  ASSERT_EQ(c.icon_rgba.size(), 4096u);
  auto px = [&](int x, int y) {
    // Rows run from the top with four bytes a pixel: px(24, 13) starts at (13 * 32 + 24) * 4 =
    // 1760, and the alpha of px(31, 31) is the last byte, 4095.
    const size_t i = (static_cast<size_t>(y) * 32 + x) * 4;
    return std::array<int, 4>{c.icon_rgba[i], c.icon_rgba[i + 1], c.icon_rgba[i + 2],
                              c.icon_rgba[i + 3]};
  };
  // Rounded corners: transparent at the very corner, opaque dark inside.
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(2, 28), (std::array<int, 4>{0x16, 0x13, 0x1f, 255}));
  // The larger red dot ends the row; the teal bar lies below it.
  EXPECT_EQ(px(24, 13), (std::array<int, 4>{0xff, 0x4d, 0x5e, 255}));
  EXPECT_EQ(px(16, 23), (std::array<int, 4>{0x2e, 0xc4, 0xb6, 255}));
}

}  // namespace
}  // namespace tv
