// Installation end to end: stand-in curl first on PATH serving fixture
// files, the real tar, a real .tar.gz holding a stand-in uv.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/discovery.h"
#include "engine/install.h"
#include "support/engine_fixtures.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

using test::kStandinCurl;
using test::kStandinUv;

class Install : public test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Made here because some tests write straight into it without publish(), and others publish
    // nothing and still need it to exist.
    fs::create_directories(downloads());
    test::set_env("CURL_FIXTURES", downloads().string());
    test::set_env("CURL_LOG", curl_log().string());
    test::set_env("UV_LOG", uv_log().string());
    test::set_env("FAKE_UV_PYTHON", test::write_python_wrapper(root() / "env-python").string());
    standin("curl", kStandinCurl);
  }

  fs::path downloads() const { return root() / "downloads"; }
  fs::path curl_log() const { return root() / "curl.log"; }
  fs::path uv_log() const { return root() / "uv.log"; }
  fs::path archive() const { return downloads() / kUvArchiveName; }
  // The checksum file carries the archive's full name plus .sha256, matching the second address
  // that curl is asked for.
  fs::path sums() const { return downloads() / (std::string(kUvArchiveName) + ".sha256"); }

  // Packs the stand-in uv at `uv_at` (relative; empty: no uv) into the
  // release archive, plus the directories in `dirs`, and publishes its sum.
  void publish(const std::string& uv_at, const std::vector<std::string>& dirs = {}) {
    const fs::path staging = root() / "staging";
    // Tests call this in a loop; without the wipe, a uv from an earlier layout would be packed
    // into the next archive and a "no uv" case would find it.
    fs::remove_all(staging);
    fs::create_directories(staging);
    for (const auto& d : dirs) fs::create_directories(staging / d);
    if (!uv_at.empty()) {
      fs::create_directories((staging / uv_at).parent_path());
      test::spit(staging / uv_at, kStandinUv);
      fs::permissions(staging / uv_at, static_cast<fs::perms>(0755));
    }
    // Keeps an ordinary file in the archive even when uv_at is empty.
    test::spit(staging / "LICENSE", "stand-in\n");
    const auto packed =
        test::run_command("tar -czf '" + archive().string() + "' -C '" + staging.string() + "' .");
    ASSERT_EQ(packed.exit_code, 0) << packed.output;
    publish_sum();
  }

  // Kept apart from publish() so that a test can give any file at archive() a matching sum. The cd
  // makes sha256sum print the bare archive name after the digest instead of the full path.
  void publish_sum() {
    const auto sum = test::run_command("cd '" + downloads().string() + "' && sha256sum " +
                                       kUvArchiveName + " > " + sums().filename().string());
    ASSERT_EQ(sum.exit_code, 0) << sum.output;
  }

  // Progress messages are appended to steps and nothing clears it, so a vector used for two
  // installations holds the messages of both.
  Result<fs::path> install(std::vector<std::string>* steps) {
    return install_speech_engine([steps](const std::string& s) { steps->push_back(s); });
  }

  // What a failed uv installation must leave: no uv, nothing of it run.
  void expect_nothing_installed() {
    EXPECT_FALSE(fs::exists(uv_path()));
    EXPECT_FALSE(fs::exists(runtime_dir() / "uv.partial"));
    EXPECT_FALSE(fs::exists(uv_log()));
  }

  // With an executable already at uv_path(), installation goes straight to preparing Python, so
  // tests can reach the later steps without publishing an archive.
  void put_uv_in_place() {
    fs::create_directories(runtime_dir());
    test::spit(uv_path(), kStandinUv);
    fs::permissions(uv_path(), static_cast<fs::perms>(0755));
  }
};

TEST_F(Install, FromNothing) {
  publish("uv-x86_64-unknown-linux-gnu/uv", {"uv-x86_64-unknown-linux-gnu"});
  // Leftovers of an earlier, interrupted attempt do not matter.
  fs::create_directories(runtime_dir() / "unpack/old/uv");
  std::vector<std::string> steps;
  auto python = install(&steps);
  ASSERT_TRUE(python.ok()) << python.error();
  EXPECT_EQ(*python, engine_env_python());
  EXPECT_EQ(steps,
            (std::vector<std::string>{"downloading the package manager (~20 MB)",
                                      "preparing Python 3.12", "installing the speech libraries"}));

  struct stat st {};
  ASSERT_EQ(::stat(uv_path().c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the special ones, so a set-user-id or sticky bit
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(test::slurp(uv_path()), kStandinUv);
  // The archive, its checksum and the unpacking directory are working files that must not outlive
  // a successful installation; uv.partial must have become the final uv.
  for (const char* gone : {"unpack", "uv.partial", "uv-x86_64-unknown-linux-gnu.tar.gz",
                           "uv-x86_64-unknown-linux-gnu.tar.gz.sha256"}) {
    EXPECT_FALSE(fs::exists(runtime_dir() / gone)) << gone;
  }

  const std::string rt = runtime_dir().string();
  const std::string url =
      "https://github.com/astral-sh/uv/releases/latest/download/"
      "uv-x86_64-unknown-linux-gnu.tar.gz";
  // Comparing the whole log pins the number and order of the calls as well as their arguments: the
  // archive first, then its checksum, each asked for once.
  EXPECT_EQ(test::slurp(curl_log()), "-fsSL --retry 3 --retry-delay 2 --max-time 900 -o " + rt +
                                         "/uv-x86_64-unknown-linux-gnu.tar.gz " + url + "\n" +
                                         "-fsSL --retry 3 --retry-delay 2 --max-time 900 -o " + rt +
                                         "/uv-x86_64-unknown-linux-gnu.tar.gz.sha256 " + url +
                                         ".sha256\n");
  const std::string env =
      "env: UV_PYTHON_INSTALL_DIR=" + rt + "/python UV_HTTP_TIMEOUT=600 UV_NO_PROGRESS=1\n";
  // The environment has to exist before pip can be pointed at its Python, so venv comes first.
  // Both calls must carry the same UV_ settings, or the managed Python could end up outside the
  // runtime directory.
  EXPECT_EQ(test::slurp(uv_log()), "args: venv --python 3.12 --python-preference only-managed " +
                                       engine_env_dir().string() + "\n" + env +
                                       "args: pip install --python " +
                                       engine_env_python().string() + " faster-whisper\n" + env);
}

TEST_F(Install, UnverifiedArchiveIsNeverUnpacked) {
  const std::string sums_url =
      "https://github.com/astral-sh/uv/releases/latest/download/"
      "uv-x86_64-unknown-linux-gnu.tar.gz.sha256";
  // Three ways for the check to fail: 64 zeros have the form of a digest but do not match the
  // archive, an empty entry leaves no checksum file so curl reports 404, and an HTML page contains
  // no digest. Each has its own message, and only the start is compared because the mismatch text
  // goes on with the archive's real digest.
  struct Case {
    const char* name;
    std::string sums;  // empty: not published
    std::string error_start;
  } cases[] = {
      {"mismatch", std::string(64, '0') + "  uv-x86_64-unknown-linux-gnu.tar.gz\n",
       "download: checksum mismatch for " + (runtime_dir() / kUvArchiveName).string() +
           ": expected " + std::string(64, '0') + ", got "},
      {"not published", "",
       "download: checksum " + sums_url +
           " is missing: curl: (22) The requested URL returned error: 404"},
      {"not a sum", "<html>rate limited</html>\n",
       "download: checksum " + sums_url + " holds no SHA-256"},
  };
  for (const auto& c : cases) {
    // The archive itself is good in every round, so a refusal can come only from the checksum put
    // in its place below.
    publish("uv-x86_64-unknown-linux-gnu/uv");
    fs::remove(sums());
    if (!c.sums.empty()) test::spit(sums(), c.sums);
    std::vector<std::string> steps;
    auto r = install(&steps);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
    // The one message shows that the installation stopped before it began preparing Python.
    EXPECT_EQ(steps, std::vector<std::string>{"downloading the package manager (~20 MB)"});
    expect_nothing_installed();
    EXPECT_FALSE(fs::exists(runtime_dir() / "unpack")) << c.name;
    // The rejected archive must be deleted as well, not left in the runtime directory.
    EXPECT_FALSE(fs::exists(runtime_dir() / kUvArchiveName)) << c.name;
  }
}

TEST_F(Install, ArchiveLayouts) {
  // A uv at the top or in release/bin is accepted. Directories named uv do not count as the
  // program, and a/b/c/d/uv lies too deep to be found; both end in the same message as an archive
  // without uv.
  struct Case {
    const char* name;
    std::string uv_at;
    std::vector<std::string> dirs;
    std::string error;  // empty: installs
  } cases[] = {
      {"uv at the top", "uv", {}, ""},
      {"uv two levels down", "release/bin/uv", {}, ""},
      {"a directory named uv",
       "",
       {"uv", "uv-x86_64-unknown-linux-gnu/uv"},
       "uv was not in the downloaded archive"},
      {"too deep", "a/b/c/d/uv", {}, "uv was not in the downloaded archive"},
  };
  for (const auto& c : cases) {
    // Runtime directory and engine environment both live below this path. Without the wipe, the uv
    // installed by the first row would make the later rows skip their download and never look at
    // their archive.
    fs::remove_all(home() / ".local/share");
    // Successful rows write this log, and expect_nothing_installed() needs it absent in the
    // failing ones.
    fs::remove(uv_log());
    publish(c.uv_at, c.dirs);
    std::vector<std::string> steps;
    auto r = install(&steps);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(test::slurp(uv_path()), kStandinUv) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      expect_nothing_installed();
    }
  }
}

TEST_F(Install, BrokenArchiveFailsToExtract) {
  test::spit(archive(), "this is not a tarball");
  // The sum is taken from the broken file, so verification passes and the failure has to come from
  // extraction.
  publish_sum();
  std::vector<std::string> steps;
  auto r = install(&steps);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "extracting " + (runtime_dir() / kUvArchiveName).string() + ": ";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_NE(r.error().find("tar"), std::string::npos) << r.error();
  expect_nothing_installed();
}

TEST_F(Install, FailedOrMissingDownload) {
  std::vector<std::string> steps;
  auto not_found = install(&steps);
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error(),
            "downloading https://github.com/astral-sh/uv/releases/latest/download/"
            "uv-x86_64-unknown-linux-gnu.tar.gz failed: curl: (22) The requested URL returned "
            "error: 404");
  expect_nothing_installed();

  // No curl at all: the runner's error for a missing program.
  fs::remove(standins() / "curl");
  test::set_env("PATH", standins().string());
  auto no_curl = install(&steps);
  ASSERT_FALSE(no_curl.ok());
  EXPECT_EQ(no_curl.error(), "download: No such file or directory (os error 2)");
}

TEST_F(Install, UvAlreadyPresentSkipsTheDownload) {
  put_uv_in_place();
  std::vector<std::string> steps;
  auto python = install(&steps);
  ASSERT_TRUE(python.ok()) << python.error();
  EXPECT_EQ(steps.front(), "preparing Python 3.12");
  // Two messages remain, preparing Python and installing the libraries; the missing curl log
  // confirms that no download was tried.
  EXPECT_EQ(steps.size(), 2u);
  EXPECT_FALSE(fs::exists(curl_log()));
  // The environment is created again on every installation.
  ASSERT_TRUE(install(&steps).ok());
  // steps still holds the first run's messages, so the count of 2 means one preparation for each
  // installation.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "preparing Python 3.12"), 2);
}

TEST_F(Install, LaterStepFailures) {
  put_uv_in_place();
  // The rows follow the order of the remaining steps: creating the environment, finding its
  // Python, installing the libraries, importing them. In the last row uv is told of no failure,
  // and the Python wrapper alone makes the import fail.
  struct Case {
    const char* fail;
    bool importable;
    std::string error;
  } cases[] = {
      {"venv", true, "could not prepare Python: error: no Python 3.12 found"},
      {"nopython", true,
       "the environment was created but " + engine_env_python().string() + " is missing"},
      {"pip", true,
       "installing the speech libraries failed:   x No solution found\nerror: "
       "resolution failed"},
      {"", false, "the speech libraries installed but cannot be imported"},
  };
  for (const auto& c : cases) {
    // Each row must build its own environment; a Python left from another row would hide the "is
    // missing" error.
    fs::remove_all(engine_env_dir());
    test::set_env("FAKE_UV_FAIL", c.fail);
    // The wrapper is written anew because importable differs between rows.
    test::set_env("FAKE_UV_PYTHON",
                  test::write_python_wrapper(root() / "env-python", c.importable).string());
    std::vector<std::string> steps;
    auto r = install(&steps);
    ASSERT_FALSE(r.ok()) << c.fail;
    EXPECT_EQ(r.error(), c.error) << c.fail;
  }
}

TEST_F(Install, Sha256OfAFile) {
  // Exactly three bytes with no newline, since a trailing newline would change the digest.
  test::spit(root() / "abc", "abc");
  EXPECT_EQ(file_sha256(root() / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = file_sha256(root() / "none");
  ASSERT_FALSE(missing.ok());
  // The plain system error has no label in front, unlike the errors that come out of the runner.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tv
