// The real transcribe.py, run by real interpreters against the stand-in
// faster_whisper package (or against none at all).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "common/json.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "engine/transcriber.h"
#include "support/engine_fixtures.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// Debian's python3 (3.11) always; a 3.12 of pyenv's when the machine has one.
std::vector<std::string> interpreters() {
  // The system interpreter goes in unconditionally, so the suite has at least one parameter even
  // on a machine without pyenv.
  std::vector<std::string> found = {"/usr/bin/python3"};
  const char* root = std::getenv("PYENV_ROOT");
  const fs::path versions = fs::path(root ? root : "/root/.pyenv") / "versions";
  std::error_code ec;
  // With the error code overload a missing versions directory gives the end iterator instead of an
  // exception. That matters because the list is built while the tests are registered, before a
  // fixture could report anything.
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const fs::path py = entry.path() / "bin" / "python3.12";
    // rfind with position 0 is a starts-with test, so a directory such as 3.12.4 matches. The
    // search stops at the first hit: the name generator at the end of the file maps any path
    // containing 3.12 to the same name, and test names must be unique.
    if (entry.path().filename().string().rfind("3.12", 0) == 0 && fs::exists(py)) {
      found.push_back(py.string());
      break;
    }
  }
  return found;
}

// exit_code stays -1 when the child could not be started, could not be waited for or was ended by
// a signal, so none of these can pass for the expected statuses 0, 1 or 2.
struct ScriptRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Script : public test::IsolatedTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    auto path = ensure_transcriber_script();
    // A fatal failure in SetUp keeps the test body from running, and it returns before the failed
    // result would be dereferenced.
    ASSERT_TRUE(path.ok()) << path.error();
    script_ = *path;
    test::set_env("FAKE_FW_LOG", log().string());
    with_package_ = test::write_python_wrapper(root() / "py-with", true, GetParam());
    without_package_ = test::write_python_wrapper(root() / "py-without", false, GetParam());
  }

  fs::path log() const { return root() / "fw.log"; }

  // Runs the script with the given arguments; stdout_fd -1 collects stdout.
  ScriptRun run(bool with_package, std::vector<std::string> args, int stdout_fd = -1) {
    // Both files are truncated on each run, so a test that runs the script several times sees the
    // latest output. The package's log is not touched here; a test that counts calls per run has
    // to remove it itself.
    const fs::path out = root() / "out", err = root() / "err";
    UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> argv = {(with_package ? with_package_ : without_package_).string(),
                                     script_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    // A descriptor from the caller takes the place of the output file. The file then stays empty,
    // and so does the out member of the result.
    options.stdout_fd = stdout_fd >= 0 ? stdout_fd : out_fd.get();
    options.stderr_fd = err_fd.get();
    auto child = spawn_process(argv, options);
    EXPECT_TRUE(child.ok());
    ScriptRun result;
    // EXPECT_TRUE records the failure but does not return, so this line keeps wait() from being
    // called on a child that does not exist.
    if (!child) return result;
    auto status = child->wait();
    if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    result.out = test::slurp(out);
    result.err = test::slurp(err);
    return result;
  }

  // The calls the stand-in package recorded, in order.
  std::vector<json> calls() const {
    // Lines that do not parse as JSON are skipped, so tests that index the result first check its
    // size.
    std::vector<json> out;
    std::istringstream lines(test::slurp(log()));
    for (std::string line; std::getline(lines, line);) {
      auto j = parse_json_strict(line);
      if (j) out.push_back(*j);
    }
    return out;
  }

  fs::path script_, with_package_, without_package_;
};

// Compared byte for byte, which fixes the order of the members and the closing newline as well as
// the wording.
constexpr const char* kNotInstalled =
    "{\"ok\": false, \"error\": \"faster-whisper is not installed\", \"hint\": \"open Settings and "
    "press \\\"Set up now\\\" (or run tellanvoss --setup-stt), or install it into this Python "
    "with: python -m pip install faster-whisper\"}\n";

TEST_P(Script, OutcomesOfOneRun) {
  // The two sizes sit on either side of the limit below which the script answers with an empty
  // text and leaves the engine alone: 7999 bytes are too short, 8000 are enough.
  const fs::path short_wav = test::write_sized_file(root() / "short.wav", 7999);
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 8000);
  const fs::path dir = root() / "a-directory.wav";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    bool with_package;
    fs::path wav;
    const char* fail_mode;
    int exit_code;
    std::string out;
    // How many times the model is constructed. A failed load counts too: in the case where the
    // first load fails, the cached attempt and the download make 2.
    size_t loads;
  } cases[] = {
      {"7999 bytes need no engine", false, short_wav, "", 0,
       "{\"ok\": true, \"text\": \"\", \"engine\": \"none\"}\n", 0},
      {"8000 bytes need one", false, wav, "", 1, kNotInstalled, 0},
      {"7999 bytes never load the model", true, short_wav, "", 0,
       "{\"ok\": true, \"text\": \"\", \"engine\": \"none\"}\n", 0},
      {"cached model", true, wav, "", 0,
       "{\"ok\": true, \"text\": \"hello world\", \"engine\": \"whisper-small.en\"}\n", 1},
      {"first load fails, download works", true, wav, "first", 0,
       "{\"ok\": true, \"text\": \"hello world\", \"engine\": \"whisper-small.en\"}\n", 2},
      {"both loads fail", true, wav, "both", 1,
       "{\"ok\": false, \"error\": \"could not load whisper model small.en: no model named "
       "small.en here\", \"hint\": \"first run needs internet once to download the model\"}\n",
       2},
      {"a directory is no file", true, dir, "", 1,
       "{\"ok\": false, \"error\": \"no such file: " + dir.string() + "\"}\n", 0},
      {"missing file", true, root() / "gone.wav", "", 1,
       "{\"ok\": false, \"error\": \"no such file: " + (root() / "gone.wav").string() + "\"}\n", 0},
      {"unexpected error: traceback only", true, wav, "transcribe", 1, "", 1},
  };
  for (const auto& c : cases) {
    // Without this, loads logged by the previous case would be added to this one's count.
    fs::remove(log());
    test::set_env("FAKE_FW_FAIL", c.fail_mode);
    const ScriptRun r = run(c.with_package, {c.wav.string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err;
    size_t loads = 0;
    // The comparison adds 1 for a record of a model load and 0 for a transcription, so a run that
    // fails once and then succeeds counts 2 out of 3 records.
    for (const auto& call : calls()) loads += call["call"] == "init";
    EXPECT_EQ(loads, c.loads) << c.name;
    // Standard output is empty in this case, so the reason can be found on standard error alone.
    // The mode is wrapped in a string to compare characters, not pointers.
    if (std::string(c.fail_mode) == "transcribe") {
      EXPECT_NE(r.err.find("ValueError: decoder exploded"), std::string::npos) << r.err;
    }
  }
}

// Making the first load fail brings both attempts into the log of a single run, followed by the
// transcription, hence three records.
TEST_P(Script, LoadsFromTheCacheFirstThenAllowsTheDownload) {
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 9000);
  test::set_env("FAKE_FW_FAIL", "first");
  test::set_env("TELLANVOSS_MODEL", "base.en");
  test::set_env("TELLANVOSS_PROMPT", "Tellanvoss, gRPC");
  const ScriptRun r = run(true, {wav.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\": true, \"text\": \"hello world\", \"engine\": \"whisper-base.en\"}\n");
  const auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  // The two loads share these arguments and differ in local_files_only: true for the attempt from
  // the cache, false for the one that may download. Whole objects are compared, so an extra
  // argument fails the test as well.
  const json load = {{"device", "cpu"}, {"compute_type", "int8"}, {"cpu_threads", 8}};
  json cached = load, download = load;
  cached["local_files_only"] = true;
  download["local_files_only"] = false;
  EXPECT_EQ(c[0]["args"], json::array({"base.en"}));
  EXPECT_EQ(c[0]["kwargs"], cached);
  EXPECT_EQ(c[1]["kwargs"], download);
  EXPECT_EQ(c[2]["args"], json::array({wav.string()}));
  EXPECT_EQ(c[2]["kwargs"], json({{"language", "en"},
                                  {"beam_size", 5},
                                  {"vad_filter", true},
                                  {"vad_parameters", {{"min_silence_duration_ms", 500}}},
                                  {"condition_on_previous_text", false},
                                  {"initial_prompt", "Tellanvoss, gRPC"}}));
}

// No model is set here, and the load names small.en. An empty prompt reaches the package as null,
// not as an empty text. The first load succeeds, so the log has one load and one transcription.
TEST_P(Script, EmptyPromptAndDefaultModel) {
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 8000);
  test::set_env("TELLANVOSS_PROMPT", "");
  const ScriptRun r = run(true, {wav.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["args"], json::array({"small.en"}));
  EXPECT_TRUE(c[1]["kwargs"]["initial_prompt"].is_null());
}

// A segment is dropped when no_speech_prob is above 0.6 and avg_logprob is below -1.0, both at
// once. So 0.61 with -1.01 goes, while 0.6 with -1.01, 0.61 with -1.0, 0.99 with -0.5 and 0.1 with
// -3.0 stay. Each kept text is stripped before the join, which is why " alpha " loses its spaces.
TEST_P(Script, SegmentFilterAndJoin) {
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 8000);
  const fs::path segments = root() / "segments.json";
  // text, no_speech_prob, avg_logprob
  test::spit(segments, R"([
    {"text": "   ", "no_speech_prob": 0.0, "avg_logprob": 0.0},
    {"text": " alpha ", "no_speech_prob": 0.0, "avg_logprob": 0.0},
    {"text": "noise", "no_speech_prob": 0.61, "avg_logprob": -1.01},
    {"text": "at-0.6", "no_speech_prob": 0.6, "avg_logprob": -1.01},
    {"text": "at-1.0", "no_speech_prob": 0.61, "avg_logprob": -1.0},
    {"text": "  ", "no_speech_prob": 0.1, "avg_logprob": -0.1},
    {"text": "sure", "no_speech_prob": 0.99, "avg_logprob": -0.5},
    {"text": "mumbled", "no_speech_prob": 0.1, "avg_logprob": -3.0},
    {"text": "caf\u00e9 \u2014 \ud83d\ude00", "no_speech_prob": 0.0, "avg_logprob": 0.0},
    {"text": "more noise", "no_speech_prob": 1.0, "avg_logprob": -5.0}
  ])");
  test::set_env("FAKE_FW_SEGMENTS", segments.string());
  const ScriptRun r = run(true, {wav.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The leading blank segment vanishes in the final strip; the inner one
  // still takes part in the join. Non-ASCII is written as \u escapes.
  EXPECT_EQ(r.out,
            "{\"ok\": true, \"text\": \"alpha at-0.6 at-1.0  sure mumbled caf\\u00e9 \\u2014 "
            "\\ud83d\\ude00\", \"engine\": \"whisper-small.en\"}\n");
}

// No argument and one too many are treated alike. Standard output stays empty, and status 2 sets a
// wrong call apart from a failed transcription, which ends with 1.
TEST_P(Script, WrongCommandLineIsUsageAndStatusTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.wav", "b.wav"}}) {
    const ScriptRun r = run(true, args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

TEST_P(Script, BrokenPipeEndsQuietlyWithStatusZero) {
  const fs::path wav = test::write_sized_file(root() / "rec.wav", 8000);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The write end must stay open for the child to inherit, while the read end is closed before the
  // child starts. With a reader left open, the short answer would fit into the pipe's buffer and
  // the write would succeed.
  UniqueFd write_end(fds[1]);
  ::close(fds[0]);  // nobody will ever read
  const ScriptRun r = run(true, {wav.string()}, write_end.get());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An empty standard error also rules out a complaint from the interpreter when it flushes its
  // output at exit.
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Interpreters, Script, ::testing::ValuesIn(interpreters()),
                         [](const auto& info) {
                           // Test names may hold letters and digits but no slashes or dots, so the
                           // path itself cannot serve as the name.
                           return info.param.find("3.12") != std::string::npos ? "Python312"
                                                                               : "Debian";
                         });

}  // namespace
}  // namespace tv
