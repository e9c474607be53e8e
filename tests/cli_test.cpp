// The command line, run through the built program: exit status, standard
// output and standard error for each argument list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/engine_fixtures.h"
#include "support/program.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::run_program;

// What the program prints when it takes the application path without a
// display: the shell cannot be built.
constexpr const char* kAppStarted = "error while running Tellanvoss: ";

std::string usage(const std::string& placeholder) {
  return "usage: tellanvoss --autostart on|off (got " + placeholder + ")\n";
}

class CommandLineTest : public test::IsolatedTest {
 protected:
  fs::path entry() const { return home() / ".config/autostart/tellanvoss.desktop"; }
  fs::path setup_log() const { return home() / ".local/share/tellanvoss/setup.log"; }
  fs::path setup_lock() const { return home() / ".local/share/tellanvoss/setup.lock"; }

  // An interpreter with the stand-in engine that notes GDK_BACKEND as it
  // finds it in its environment.
  fs::path recording_interpreter() {
    const fs::path py = root() / "engine/bin/python";
    test::write_python_wrapper(root() / "engine/bin/python-real");
    fs::create_directories(py.parent_path());
    test::spit(py, "#!/bin/sh\necho \"GDK_BACKEND=${GDK_BACKEND-unset}\" >> '" +
                       (root() / "python.log").string() + "'\nexec '" +
                       (root() / "engine/bin/python-real").string() + "' \"$@\"\n");
    fs::permissions(py, static_cast<fs::perms>(0755));
    test::set_env("TELLANVOSS_PY", py.string());
    return py;
  }
  void model_in_place(const std::string& model) {
    test::set_env("HF_HOME", (root() / "hf").string());
    fs::create_directories(root() / "hf/hub" / ("models--Systran--faster-whisper-" + model) /
                           "snapshots/abc");
  }
};

TEST_F(CommandLineTest, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    bool entry_before;
    int status;
    std::string out;
    std::string err;  // exact, or a prefix for the application path
    bool entry_after;
  };
  const std::vector<Case> cases = {
      {{"--autostart"}, false, 2, "", usage("None"), false},
      {{"--autostart", "yes"}, false, 2, "", usage("Some(\"yes\")"), false},
      {{"--autostart", "ON"}, true, 2, "", usage("Some(\"ON\")"), true},
      {{"--autostart", ""}, false, 2, "", usage("Some(\"\")"), false},
      // A value that does not decode is shown with U+FFFD and matches nothing.
      {{"--autostart", "on\xff"}, false, 2, "", usage("Some(\"on\xEF\xBF\xBD\")"), false},
      {{"--autostart", "on"}, false, 0, "autostart enabled\n", "", true},
      {{"--autostart", "on"}, true, 0, "autostart enabled\n", "", true},
      {{"--autostart", "off"}, false, 0, "autostart disabled\n", "", false},
      // Only the first occurrence counts.
      {{"--autostart", "off", "--autostart", "on"}, true, 0, "autostart disabled\n", "", false},
      {{"x", "--autostart", "on", "--autostart", "off"}, false, 0, "autostart enabled\n", "", true},
      // Everything else starts the application.
      {{}, false, 1, "", kAppStarted, false},
      {{"--autostart=on"}, false, 1, "", kAppStarted, false},
      {{"--with-model"}, false, 1, "", kAppStarted, false},
      {{"--AUTOSTART", "on", "-h", "--help"}, false, 1, "", kAppStarted, false},
      {{"--autostart\xff", "on"}, false, 1, "", kAppStarted, false},
      {{"--setup-stt\xff"}, false, 1, "", kAppStarted, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    fs::remove_all(entry().parent_path());
    if (c.entry_before) {
      fs::create_directories(entry().parent_path());
      test::spit(entry(), "[Desktop Entry]\n");
    }
    const ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_EQ(run.out, c.out);
    if (c.err == kAppStarted) {
      EXPECT_NE(run.err.find(kAppStarted), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(fs::exists(entry()), c.entry_after);
  }
  // No path but the setup's failure writes to setup.log.
  EXPECT_FALSE(fs::exists(setup_log()));
}

TEST_F(CommandLineTest, UsageLineEscapesWhatCouldReachTheTerminalRaw) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb", "a\\tb"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
      {"\x1b[31mred", "\\u{1b}[31mred"},           // ESC
      {"\x7f", "\\u{7f}"},                         // DEL
      {"e\xCC\x81", "e\\u{301}"},                  // combining acute accent (Mn)
      {"\xE2\x80\xAEtxt.exe", "\\u{202e}txt.exe"}, // right-to-left override (Cf)
      {"\xE2\x80\x8B", "\\u{200b}"},               // zero-width space (Cf)
      {"\xC2\xA0", "\\u{a0}"},                     // no-break space (Zs)
      {"a b", "a b"},                              // the plain space stays
      {"\xE2\x80\xA8", "\\u{2028}"},               // line separator (Zl)
      {"\xE2\x80\xA9", "\\u{2029}"},               // paragraph separator (Zp)
      {"\xEE\x80\x80", "\\u{e000}"},               // private use (Co)
      {"\xCD\xB8", "\\u{378}"},                    // unassigned (Cn)
      {"\xE0\xA4\xBE", "\\u{93e}"},                // Devanagari vowel sign AA (Mc)
      {"\xE2\x83\x9D", "\\u{20dd}"},               // enclosing circle (Me)
      {"\xC3\xA9", "\xC3\xA9"},                    // é
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},  // an emoji (So)
      {"\xC3", "\xEF\xBF\xBD"},                  // a truncated sequence: U+FFFD
  };
  for (const auto& [given, shown] : cases) {
    SCOPED_TRACE(shown);
    const ProgramRun run = run_program({"--autostart", given});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, usage("Some(\"" + shown + "\")"));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CommandLineTest, AutostartEntryThatCannotBeWritten) {
  fs::create_directories(entry());  // a directory where the file goes
  const ProgramRun run = run_program({"--autostart", "on"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: " + entry().string() + ": Is a directory (os error 21)\n");
  EXPECT_FALSE(fs::exists(setup_log()));
}

TEST_F(CommandLineTest, AutostartWithHomeUnsetWritesBelowTheWorkingDirectory) {
  test::unset_env("HOME");
  const fs::path work = root() / "work";
  fs::create_directories(work);
  test::ScopedCwd cwd(work);
  const ProgramRun run = run_program({"--autostart", "on"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "autostart enabled\n");
  const std::string text = test::slurp(work / ".config/autostart/tellanvoss.desktop");
  EXPECT_NE(text.find("\nExec=" + test::program_path().string() + "\n"), std::string::npos)
      << text;
}

TEST_F(CommandLineTest, SetupRunsFirstAndAloneWithTheBackendUntouched) {
  const fs::path py = recording_interpreter();
  test::set_env("GDK_BACKEND", "wayland");
  ProgramRun run = run_program({"--autostart", "on", "--setup-stt"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "already installed: " + py.string() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(setup_log()));
  // The interpreter's import check saw the backend as the program got it.
  EXPECT_EQ(test::slurp(root() / "python.log"), "GDK_BACKEND=wayland\n");

  // --with-model anywhere on the line adds the model and its progress lines.
  model_in_place("small.en");
  run = run_program({"--with-model", "--setup-stt"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string progress =
      "speech engine already installed\nmodel 'small.en' already downloaded\nready\n";
  EXPECT_EQ(run.out, progress + "speech engine ready: " + py.string() + "\n");
  EXPECT_EQ(test::slurp(setup_log()), progress);
}

TEST_F(CommandLineTest, SetupWaitsForItsChildrenAlthoughTheParentIgnoredSigchld) {
  // With SIGCHLD ignored every wait for the import check would fail, and the
  // setup would take the engine for missing and install it.
  const fs::path py = recording_interpreter();
  const ProgramRun run = run_program({"--setup-stt"}, std::chrono::seconds(60),
                                     test::careless_parent(false));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "already installed: " + py.string() + "\n");
}

TEST_F(CommandLineTest, SetupFailureIsPrintedAndLogged) {
  recording_interpreter();
  fs::create_directories(setup_lock().parent_path());
  test::spit(setup_lock(), "");  // a setup of another process holds it
  const ProgramRun run = run_program({"--setup-stt"});
  const std::string error = "another Tellanvoss setup is already running \u2014 let it finish";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: " + error + "\n");
  EXPECT_EQ(test::slurp(setup_log()), "error: " + error + "\n");
  EXPECT_TRUE(fs::exists(setup_lock()));
}

}  // namespace
}  // namespace tv
