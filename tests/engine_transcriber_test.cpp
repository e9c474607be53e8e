#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "engine/transcriber.h"
#include "support/engine_fixtures.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

class Transcriber : public test::IsolatedTest {
 protected:
  // Spelled out here instead of asking the code under test, so that the tests also pin down where
  // the script goes.
  fs::path script_path() const { return home() / ".config/tellanvoss/transcribe.py"; }

  // Hands seconds to run_transcriber as it is. Tests that need a short limit call
  // run_transcriber_within instead, whose last argument is the limit itself.
  Result<std::string> transcribe(const fs::path& wav, const std::string& model = "small.en",
                                 uint64_t seconds = 3) {
    return run_to_completion(rt_, run_transcriber(rt_, wav, model, seconds));
  }

  // A stand-in interpreter, chosen through TELLANVOSS_PY.
  void use_interpreter(const std::string& body) {
    test::set_env("TELLANVOSS_PY", standin("fake-python", body).string());
  }

  // One runtime serves the whole test, including the two threads that transcribe at the same time
  // further down.
  Runtime rt_{2, 4};
};

TEST_F(Transcriber, ScriptIsWrittenOnceAndReplacedWhenChanged) {
  auto path = ensure_transcriber_script();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, script_path());
  EXPECT_EQ(test::slurp(*path), transcriber_script());
  // The script has to begin with this line at position 0, which is what rfind returning 0 means.
  EXPECT_EQ(transcriber_script().rfind("#!/usr/bin/env python3\n", 0), 0u);

  struct stat before {};
  ASSERT_EQ(::stat(path->c_str(), &before), 0);
  ASSERT_TRUE(ensure_transcriber_script().ok());
  struct stat same {};
  ASSERT_EQ(::stat(path->c_str(), &same), 0);
  // A file that is replaced by renaming another over it gets a new inode number, so an equal
  // number shows that the second call made no such replacement.
  EXPECT_EQ(same.st_ino, before.st_ino);  // identical: not written again

  // The edit is appended, so the file still begins with the right script; a check of the beginning
  // alone would miss it.
  test::spit(*path, std::string(transcriber_script()) + "# edited by hand\n");
  ASSERT_TRUE(ensure_transcriber_script().ok());
  EXPECT_EQ(test::slurp(*path), transcriber_script());
  // Nothing but the script is left in the directory.
  for (const auto& entry : fs::directory_iterator(path->parent_path())) {
    // A temporary file left behind by one of the writes would show up here.
    EXPECT_EQ(entry.path(), *path);
  }
}

TEST_F(Transcriber, ScriptPlacementErrors) {
  // The configuration directory cannot be created: the bare system error.
  fs::remove_all(home() / ".config");
  // With a plain file in place of .config, no directory can be made below it, which the system
  // reports as ENOTDIR, 20.
  test::spit(home() / ".config", "a file");
  auto no_dir = ensure_transcriber_script();
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "Not a directory (os error 20)");

  // The script's name is taken by a directory: it cannot be replaced.
  fs::remove(home() / ".config");
  // This makes transcribe.py itself a directory with something in it. Here the error carries the
  // step that failed as a prefix, unlike the one above, and the count of 1 below shows that no
  // temporary file stays beside it.
  fs::create_directories(script_path() / "sub");
  auto blocked = ensure_transcriber_script();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "write transcribe.py: Is a directory (os error 21)");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(script_path().parent_path()), fs::directory_iterator()),
      1);
}

TEST(TranscriberLimit, QuarterOfTheRecordingPlus45) {
  // The quarter is an integer division: 3 / 4 gives 0 and a limit of 45, 7 / 4 gives 1 and 46.
  // Dividing before adding keeps the largest value from wrapping round.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 45}, {3, 45}, {7, 46}, {20, 50}, {UINT64_MAX, UINT64_MAX / 4 + 45}};
  for (const auto& [seconds, limit] : cases) {
    EXPECT_EQ(transcriber_limit_seconds(seconds), limit) << seconds;
  }
}

// Output that is not a single JSON value is quoted in the error: standard output trimmed, one
// space, then standard error as it came. With empty output the space after the colon and the
// joining one meet, hence the two spaces before oops. Bytes that are not UTF-8 become U+FFFD in
// transcripts and errors alike.
TEST_F(Transcriber, OutputLinesBecomeTranscriptsOrErrors) {
  struct Case {
    const char* name;
    // The shell's printf expands the backslash sequences, so \351 becomes a single byte and a
    // doubled backslash leaves one for the JSON reader. A new row must not contain a single quote,
    // which would end the shell string, or a bare percent sign.
    const char* out;  // printf format of the stand-in's standard output
    const char* err;  // and of its standard error
    bool ok;
    // The transcript when ok is true, otherwise the error text.
    std::string result;
  } cases[] = {
      {"success", R"({"ok": true, "text": " hi there ", "engine": "whisper-x"}\n)", "", true,
       " hi there "},
      {"surrounding white space", R"(\r\n  {"ok": true, "text": "a"}\r\n\n)", "", true, "a"},
      {"ok alone", R"({"ok": true})", "", true, ""},
      {"text not a text", R"({"ok": true, "text": 5})", "", true, ""},
      {"escaped non-ASCII", R"({"ok": true, "text": "caf\\u00e9"})", "", true, "café"},
      {"not UTF-8", R"({"ok": true, "text": "caf\351"})", "", true, "caf\xEF\xBF\xBD"},
      {"error and hint", R"({"ok": false, "error": "boom", "hint": "do this"})", "", false,
       "boom — do this"},
      {"empty hint", R"({"ok": false, "error": "boom", "hint": ""})", "", false, "boom"},
      {"empty error", R"({"ok": false, "error": ""})", "", false, ""},
      {"ok false alone", R"({"ok": false})", "", false, "transcription failed"},
      {"ok as a text", R"({"ok": "true", "text": "x"})", "", false, "transcription failed"},
      {"no ok", R"({"text": "x"})", "", false, "transcription failed"},
      {"not an object", "[1, 2]", "", false, "transcription failed"},
      {"garbage", "Segmentation fault\\n", "Traceback\\n  boom\\n", false,
       "transcriber returned garbage: Segmentation fault Traceback\n  boom\n"},
      {"two lines", R"({"ok": true}\n{"ok": true}\n)", "", false,
       "transcriber returned garbage: {\"ok\": true}\n{\"ok\": true} "},
      {"empty", "", "oops\\n", false, "transcriber returned garbage:  oops\n"},
      {"garbage, stderr not UTF-8", "x", "\\377\\n", false,
       "transcriber returned garbage: x \xEF\xBF\xBD\n"},
  };
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 8000);
  for (const auto& c : cases) {
    use_interpreter(std::string("printf '") + c.out + "'; printf '" + c.err + "' >&2; exit 1");
    auto r = transcribe(wav);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.name;
  }
}

TEST_F(Transcriber, InterpreterGetsScriptWavAndModel) {
  use_interpreter(R"(printf '{"ok": true, "text": "%s|%s|%s"}' "$1" "$2" "$TELLANVOSS_MODEL")");
  const fs::path wav = root() / "rec.wav";
  auto r = transcribe(wav, "medium.en");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, script_path().string() + "|" + wav.string() + "|medium.en");
}

TEST_F(Transcriber, NoInterpreterOrNoStart) {
  // No interpreter has been chosen and the test's home holds none, so the answer is about the
  // setup and not about a failed start.
  auto none = transcribe(root() / "rec.wav");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "the speech engine is still being set up — open Settings to see how far it has got");

  // The file exists but may not be executed, so starting it fails with EACCES, 13, and the error
  // gets the transcriber prefix.
  const fs::path not_executable = root() / "python";
  test::spit(not_executable, "#!/bin/sh\n");
  test::set_env("TELLANVOSS_PY", not_executable.string());
  auto refused = transcribe(root() / "rec.wav");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "transcriber: Permission denied (os error 13)");
}

TEST_F(Transcriber, LimitKillsTheInterpreter) {
  const fs::path pid_file = root() / "pid";
  // The helper is a separate process that can outlive the interpreter. Its number is written down
  // so that the test can end it itself.
  const fs::path helper_file = root() / "helper-pid";
  // The helper keeps the output pipes open after the interpreter is killed.
  use_interpreter("sleep 30 & echo $! > '" + helper_file.string() + "'; echo $$ > '" +
                  pid_file.string() + "'; echo working; wait");
  const auto start = steady_clock::now();
  auto r = run_to_completion(rt_, run_transcriber_within(rt_, root() / "rec.wav", "small.en", 1));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcriber timed out after 1s");
  // The helper sleeps for 30 seconds with the pipes open. Finishing within 3 shows that the run
  // does not wait for the end of the output once the limit has passed.
  EXPECT_LT(took, std::chrono::seconds(3));
  const pid_t pid = std::stoi(test::slurp(pid_file));
  // Signal 0 sends nothing and merely asks whether the process exists. A killed child that had not
  // been waited for would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  ::kill(std::stoi(test::slurp(helper_file)), SIGKILL);
}

TEST_F(Transcriber, FailedWaitIsATranscriberError) {
  // SIGCHLD ignored: the system reaps the interpreter, and the wait fails.
  use_interpreter(R"(printf '{"ok": true, "text": "x"}')");
  // The word struct is needed because sigaction is also the name of a function.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const auto start = steady_clock::now();
  auto r = run_to_completion(rt_, run_transcriber_within(rt_, root() / "rec.wav", "small.en", 3));
  // The old handling is put back right after this, before an assertion can return and leave
  // SIGCHLD ignored for later tests.
  const auto took = steady_clock::now() - start;
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcriber: No child processes (os error 10)");
  // Well under the limit of 3 seconds, so the failure is reported at once and not when the time
  // runs out.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(Transcriber, RealScriptWithTheStandInPackage) {
  const fs::path log = root() / "fw.log";
  test::set_env("FAKE_FW_LOG", log.string());
  test::set_env("TELLANVOSS_PY", test::write_python_wrapper(root() / "py").string());
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 8000);

  // A script changed by hand is put right before it is used.
  fs::create_directories(script_path().parent_path());
  test::spit(script_path(), "print('tampered')\n");
  auto r = transcribe(wav, "tiny.en", 20);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "hello world");
  EXPECT_EQ(test::slurp(script_path()), transcriber_script());
  // The model's name has travelled from the call through the environment and the script to the
  // package.
  EXPECT_NE(test::slurp(log).find(R"("args": ["tiny.en"])"), std::string::npos);

  // A dictation and a retry at the same time, each with its own interpreter.
  auto one = std::async(std::launch::async, [&] { return transcribe(wav); });
  // Both runs share the script file and the log, so the script must stay usable while another run
  // checks it.
  auto two = std::async(std::launch::async, [&] { return transcribe(wav); });
  for (auto* f : {&one, &two}) {
    auto got = f->get();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "hello world");
  }

  // The script's own refusal comes back word for word, with no prefix, and without a dash because
  // it carries no hint.
  const fs::path dir = root() / "dir.wav";
  fs::create_directories(dir);
  auto not_a_file = transcribe(dir);
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error(), "no such file: " + dir.string());
}

TEST_F(Transcriber, RealScriptWithoutTheEngine) {
  test::set_env("TELLANVOSS_PY", "/usr/bin/python3");
  auto r = transcribe(test::write_sized_file(root() / "rec.wav", 8000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "faster-whisper is not installed — open Settings and press \"Set up now\" (or run "
            "tellanvoss --setup-stt), or install it into this Python with: python -m pip install "
            "faster-whisper");
  // One byte under the limit of 8000 the script answers with an empty text before it needs the
  // engine, so this succeeds where the run above failed.
  auto short_one = transcribe(test::write_sized_file(root() / "tap.wav", 7999));
  ASSERT_TRUE(short_one.ok()) << short_one.error();
  EXPECT_EQ(*short_one, "");
}

}  // namespace
}  // namespace tv
