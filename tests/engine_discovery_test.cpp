#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "engine/discovery.h"
#include "engine/install.h"
#include "support/engine_fixtures.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class Discovery : public test::IsolatedTest {
 protected:
  // Parents are made first, so a test can name a deep path in an empty tree; the path comes back
  // so that the call can stand inside an expression.
  fs::path touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::spit(p, "");
    return p;
  }
};

TEST_F(Discovery, DirectoriesFollowHome) {
  EXPECT_EQ(runtime_dir(), home() / ".local/share/tellanvoss-runtime");
  EXPECT_EQ(engine_env_dir(), home() / ".local/share/tellanvoss-stt");
  EXPECT_EQ(model_cache_root(), home() / ".cache/huggingface");
  // HF_HOME replaces the whole cache root, .cache/huggingface included, and not just the home part
  // of it.
  test::set_env("HF_HOME", "/srv/hf");
  EXPECT_EQ(model_cache_root(), fs::path("/srv/hf"));
  // An unset HOME and an empty one give different paths: unset falls back to ".", giving
  // ./.local/share, while an empty one joins to the bare relative .local/share.
  test::unset_env("HOME");
  EXPECT_EQ(runtime_dir(), fs::path("./.local/share/tellanvoss-runtime"));
  test::set_env("HOME", "");
  EXPECT_EQ(engine_env_dir(), fs::path(".local/share/tellanvoss-stt"));
}

TEST_F(Discovery, FindPythonOrder) {
  const fs::path env_python = home() / ".local/share/tellanvoss-stt/bin/python";
  const fs::path old_python = home() / ".local/share/owl-asr/bin/python";
  const fs::path chosen = root() / "chosen-python";
  const fs::path dangling = root() / "dangling-python";
  struct Case {
    const char* name;
    bool env, old, chosen_exists;
    std::optional<fs::path> tellanvoss_py;
    std::optional<fs::path> expected;
  } cases[] = {
      {"nothing", false, false, false, std::nullopt, std::nullopt},
      {"older environment", false, true, false, std::nullopt, old_python},
      {"engine environment first", true, true, false, std::nullopt, env_python},
      {"TELLANVOSS_PY wins even over the environment", true, true, true, chosen, chosen},
      {"TELLANVOSS_PY missing is ignored", true, false, false, root() / "nope", env_python},
      {"TELLANVOSS_PY dangling link is ignored", false, false, false, dangling, std::nullopt},
  };
  // The link itself exists but its target does not, so a check that fails to follow links would
  // wrongly accept it.
  fs::create_symlink(root() / "gone", dangling);
  for (const auto& c : cases) {
    // Each row starts without the files of the row before. The last one expects no Python at all,
    // although its predecessor created env_python.
    fs::remove_all(home() / ".local/share/tellanvoss-stt");
    fs::remove_all(home() / ".local/share/owl-asr");
    fs::remove(chosen);
    if (c.env) touch(env_python);
    if (c.old) touch(old_python);
    if (c.chosen_exists) touch(chosen);
    if (c.tellanvoss_py) {
      // A path that does not exist must fall through to the normal search: with root()/nope set
      // and the engine environment present, the answer is env_python and not an error.
      test::set_env("TELLANVOSS_PY", c.tellanvoss_py->string());
    } else {
      test::unset_env("TELLANVOSS_PY");
    }
    EXPECT_EQ(find_python(), c.expected) << c.name;
  }
}

TEST_F(Discovery, ModelCacheNeedsASnapshot) {
  const fs::path hf = root() / "hf";
  const fs::path snapshots = hf / "hub/models--Systran--faster-whisper-small.en/snapshots";
  test::set_env("HF_HOME", hf.string());
  EXPECT_FALSE(model_is_cached("small.en"));  // nothing at all
  fs::create_directories(snapshots);
  EXPECT_FALSE(model_is_cached("small.en"));  // empty snapshots
  // One entry below snapshots is what turns the answer to true; its name is not looked up anywhere
  // and it may be empty.
  fs::create_directories(snapshots / "0123abc");
  EXPECT_TRUE(model_is_cached("small.en"));
  EXPECT_FALSE(model_is_cached("base.en"));  // another model
  test::unset_env("HF_HOME");
  // The small.en snapshot is still in the hf tree, so this shows that the lookup has moved to the
  // root under HOME.
  EXPECT_FALSE(model_is_cached("small.en"));  // default root under HOME
  // The entry is a plain file here, which is enough: the check asks for an entry below snapshots,
  // not for a directory.
  touch(home() / ".cache/huggingface/hub/models--Systran--faster-whisper-tiny/snapshots/x");
  EXPECT_TRUE(model_is_cached("tiny"));
}

TEST_F(Discovery, ImportCheck) {
  // Debian's python3 has no faster_whisper; the stand-in package does.
  EXPECT_FALSE(python_can_import_engine("/usr/bin/python3"));
  EXPECT_TRUE(python_can_import_engine(test::write_python_wrapper(root() / "py")));
  // A Python that cannot be started counts as one that cannot import the engine; the caller gets
  // false, not an error.
  EXPECT_FALSE(python_can_import_engine(root() / "no-python"));
}

TEST_F(Discovery, ModelNameReachesTheDownloadAsData) {
  const fs::path log = root() / "fw.log";
  test::set_env("FAKE_FW_LOG", log.string());
  const fs::path py = test::write_python_wrapper(root() / "py");
  // Pasted into Python source, this would close the string literal and leave the process with
  // status 3, so the download would not be ok. Arriving unchanged in the logged args shows that it
  // travelled as a value.
  const std::string tricky = "x'); import os; os._exit(3) #\"";
  ASSERT_TRUE(download_model(py, tricky).ok());
  auto call = parse_json_strict(test::slurp(log));
  ASSERT_TRUE(call.ok()) << test::slurp(log);
  EXPECT_EQ((*call)["args"], json::array({tricky}));
  EXPECT_EQ((*call)["kwargs"], json({{"device", "cpu"}, {"compute_type", "int8"}}));
}

TEST_F(Discovery, FailedModelDownloadGivesTheTail) {
  test::set_env("FAKE_FW_FAIL", "both");
  auto done = download_model(test::write_python_wrapper(root() / "py"), "small.en");
  ASSERT_FALSE(done.ok());
  // rfind(prefix, 0) can match only at position 0, which makes it a starts-with test. The
  // traceback text between header and final message is left uncompared.
  EXPECT_EQ(done.error().rfind("downloading the model failed: Traceback", 0), 0u) << done.error();
  EXPECT_NE(done.error().find("RuntimeError: no model named small.en here"), std::string::npos);

  // A Python that never starts is reported differently from one that runs and fails: no "failed",
  // just the step's label and the system error.
  auto missing = download_model(root() / "no-python", "small.en");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "downloading the model: No such file or directory (os error 2)");
}

TEST_F(Discovery, FindUvBinary) {
  const fs::path t = root() / "tree";
  // The depth counts directories below the root: with 3, a/b/c/uv is found and a/b/c/d/uv is not.
  // A uv directly in a directory beats those in its sub-directories, yet a/b/uv beats z/uv,
  // because a is searched to the bottom before z is opened.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative paths; a trailing "/" makes a directory
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    int depth;
    std::optional<std::string> expected;
  } cases[] = {
      {"top level", {"uv", "uvx"}, {}, 3, "uv"},
      {"release layout",
       {"uv-x86_64-unknown-linux-gnu/uv"},
       {},
       3,
       "uv-x86_64-unknown-linux-gnu/uv"},
      {"uv beside sub-directories wins", {"a/uv", "uv"}, {}, 3, "uv"},
      {"depth first in path order", {"a/b/uv", "z/uv"}, {}, 3, "a/b/uv"},
      {"sorted sub-directories", {"b/uv", "a/uv"}, {}, 3, "a/uv"},
      {"three levels down", {"a/b/c/uv"}, {}, 3, "a/b/c/uv"},
      {"four levels is too deep", {"a/b/c/d/uv"}, {}, 3, std::nullopt},
      {"a directory named uv", {"uv/", "uv/readme"}, {}, 3, std::nullopt},
      {"a link named uv is not followed", {"real/x"}, {{"uv", "real/x"}}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(t);
    fs::create_directories(t);
    for (const auto& f : c.files) {
      if (f.back() == '/') {
        fs::create_directories(t / f);
      } else {
        touch(t / f);
      }
    }
    for (const auto& [link, target] : c.links) fs::create_symlink(t / target, t / link);
    auto found = find_uv_binary(t, c.depth);
    if (c.expected) {
      EXPECT_EQ(found, t / *c.expected) << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
  // A linked directory holding uv is not searched.
  fs::remove_all(t);
  // This uv lies outside the tree and is reachable only through the link, so finding it would mean
  // the search had followed a directory link.
  touch(root() / "outside/uv");
  fs::create_directories(t);
  fs::create_directory_symlink(root() / "outside", t / "linked");
  EXPECT_EQ(find_uv_binary(t, 3), std::nullopt);
  EXPECT_EQ(find_uv_binary(root() / "missing", 3), std::nullopt);
}

}  // namespace
}  // namespace tv
