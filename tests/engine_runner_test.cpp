/*
 * Checks the runner that starts a command, gathers stdout and stderr in a temporary file and gives
 * up after a limit in seconds. A command that ran to its end is an ok outcome even when it failed,
 * with success telling the two apart; an error, prefixed with the caller's label, means it could
 * not be started, timed out or could not be asked for its status. Most tests finish by checking
 * that the temporary directory is empty again. The last one covers the helper that cuts output
 * down to its final lines.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "engine/runner.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

class Runner : public test::IsolatedTest {
 protected:
  // Nothing of the runner's is left in the temporary directory.
  void expect_no_output_files() {
    for (const auto& entry : fs::directory_iterator(root() / "tmp")) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
};

TEST_F(Runner, QuickCommandIsSeenAtOnce) {
  // The quickest of three runs, so that a busy machine does not decide it.
  auto quickest = steady_clock::duration::max();
  // The limit is 10 seconds, so a runner that noticed the end of a command late would still
  // succeed; the 150 ms bound on the best run is what catches it.
  for (int i = 0; i < 3; ++i) {
    const auto start = steady_clock::now();
    auto outcome = run_with_timeout(Command{.program = "true"}, 10, "quick");
    quickest = std::min(quickest, steady_clock::now() - start);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->output, "");
    EXPECT_TRUE(outcome->success);
  }
  EXPECT_LT(quickest, std::chrono::milliseconds(150));
  expect_no_output_files();
}

// Exit status 3 and death by signal both give an ok outcome with success false, and output written
// before the end is kept. In the latin1 row, \351 is octal for byte 0xE9, which cannot stand
// before a newline in UTF-8; the output is then empty, yet success stays true.
TEST_F(Runner, OutcomeOfFinishedCommands) {
  standin("both", "echo one; echo two >&2; echo three; printf 'four' >&2");
  standin("fails", "echo partial; exit 3");
  standin("killed", "echo before; kill -9 $$");
  standin("latin1", "printf 'caf\\351\\n'");
  standin("noinput", "cat; echo \"got:$FLAVOUR\"");
  struct Case {
    const char* program;
    const char* output;
    bool success;
  } cases[] = {
      {"both", "one\ntwo\nthree\nfour", true},  // both streams, in the order written
      {"fails", "partial\n", false},
      {"killed", "before\n", false},
      {"latin1", "", true},             // not UTF-8: no output
      {"noinput", "got:sour\n", true},  // stdin is the null device; extra env reaches it
  };
  for (const auto& c : cases) {
    auto outcome =
        run_with_timeout(Command{.program = c.program, .extra_env = {"FLAVOUR=sour"}}, 10, "step");
    ASSERT_TRUE(outcome.ok()) << c.program << ": " << outcome.error();
    EXPECT_EQ(outcome->output, c.output) << c.program;
    EXPECT_EQ(outcome->success, c.success) << c.program;
  }
  expect_no_output_files();
}

TEST_F(Runner, LimitKillsTheCommand) {
  const fs::path pid_file = root() / "pid";
  // $$ is the shell's pid, and exec turns that same process into sleep, so the pid in the file is
  // that of the process the runner has to kill.
  standin("slow", "echo $$ > '" + pid_file.string() + "'; echo started; exec sleep 30");
  const auto start = steady_clock::now();
  auto outcome = run_with_timeout(Command{.program = "slow"}, 1, "extract");
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "extract: gave up after 1s");
  EXPECT_GE(took, std::chrono::seconds(1));
  // Far below the 30 seconds of the sleep, so the runner must have ended it rather than waited for
  // it.
  EXPECT_LT(took, std::chrono::seconds(3));
  // Killed and reaped: the pid no longer names a process of ours.
  const pid_t pid = std::stoi(test::slurp(pid_file));
  // Signal 0 only asks whether the process exists. A killed child that was not yet waited for
  // would still answer 0, so -1 shows it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  expect_no_output_files();
}

TEST_F(Runner, MissingProgramIsALabelledError) {
  auto outcome = run_with_timeout(Command{.program = "tellanvoss-no-such-tool"}, 10, "download");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "download: No such file or directory (os error 2)");
  expect_no_output_files();
}

TEST_F(Runner, FailedQueryOfTheCommandIsALabelledError) {
  // With SIGCHLD ignored (a disposition a parent can hand down) the system
  // reaps the command itself, and asking for its status fails.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const auto start = steady_clock::now();
  auto outcome = run_with_timeout(Command{.program = "true"}, 3, "import check");
  const auto took = steady_clock::now() - start;
  ::sigaction(SIGCHLD, &old, nullptr);
  // The old SIGCHLD disposition is restored before this check because a failing ASSERT leaves the
  // test at once and would hand the ignored signal on to later tests.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "import check: No child processes (os error 10)");
  // Well short of the 3-second limit: a failed status query must be reported at once, not retried
  // until time runs out.
  EXPECT_LT(took, std::chrono::seconds(1));
  expect_no_output_files();
}

TEST_F(Runner, OutputFileIsPrivateAndNeverWrittenThroughAPlantedLink) {
  const fs::path victim = root() / "victim";
  test::spit(victim, "precious\n");
  const fs::path planted = runner_output_path();
  EXPECT_EQ(planted.parent_path(), root() / "tmp");
  EXPECT_EQ(planted.filename().string().rfind(
                "tellanvoss-run-" + std::to_string(::getpid()) + "-ThreadId(", 0),
            0u)
      << planted;
  // The link sits at the name the runner is about to use. If it wrote through the link, victim
  // would lose its text; the final check also demands that the link itself is gone.
  fs::create_symlink(victim, planted);

  // Descriptor 1 is the runner's output file, and -L makes stat follow the /proc link to it, so
  // the command reports the mode of the file it is writing to.
  standin("mode", "stat -L -c %a /proc/self/fd/1");
  auto outcome = run_with_timeout(Command{.program = "mode"}, 10, "mode");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->output, "600\n");
  EXPECT_EQ(test::slurp(victim), "precious\n");
  expect_no_output_files();
}

TEST_F(Runner, UncreatableOutputFileIsALabelledError) {
  // The command itself would succeed, so the error can come only from creating the output file.
  test::set_env("TMPDIR", (root() / "no-such-dir").string());
  auto outcome = run_with_timeout(Command{.program = "true"}, 10, "import check");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "import check: No such file or directory (os error 2)");
}

// Blank lines are dropped before counting, so ten numbered lines give 5 to 10. Kept lines retain
// their spaces, a \r before a newline goes with it, and the result has no trailing newline; output
// of blank lines alone gives an empty string.
TEST(TailOutputLines, KeepsTheLastSixNonBlankLines) {
  struct Case {
    const char* output;
    const char* tail;
  } cases[] = {
      {"a\n\n  \nb\r\nc", "a\nb\nc"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "5\n6\n7\n8\n9\n10"},
      {" x \n", " x "},
      {"", ""},
      {"\n\n\t\n", ""},
      {"a\r", "a\r"},                  // a lone carriage return stays in its line
      {"a\n\xE3\x80\x80\nb", "a\nb"},  // an ideographic space is blank
      {"a\n\xC2\xA0\n", "a"},          // so is a no-break space
      {"x\r\n\r\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_output_lines(c.output), c.tail) << c.output;
}

}  // namespace
}  // namespace tv
