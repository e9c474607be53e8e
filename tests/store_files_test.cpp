// The settings and history stores against files that are not what they
// should be (bad JSON, things that are not regular files, files past the
// read bound), and against writers in other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "common/files.h"
#include "history/history.h"
#include "settings/settings.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// What a path is: its kind, and for a regular file its size, time and (when
// small) its bytes; for a link its target. Equal before and after means
// nothing was written over.
std::string fingerprint(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (!S_ISREG(st.st_mode)) return "other";
  std::string print = "file of " + std::to_string(st.st_size) + " bytes at " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (st.st_size <= 4096) print += ": " + test::slurp(path);
  return print;
}

// Runs a load with a time limit. A FIFO in the file's place would hold a
// blocking open: a writer is then opened at it to let the load go, and the
// test fails on the time it took.
template <class T>
T promptly(const fs::path& path, const std::function<T()>& load) {
  auto running = std::async(std::launch::async, load);
  if (running.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "loading " << path << " did not return within 5 s";
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return running.get();
}

class StoreFilesTest : public test::IsolatedTest {
 protected:
  fs::path settings_file() const { return home() / ".config/tellanvoss/settings.json"; }
  fs::path history_file() const { return home() / ".local/share/tellanvoss/history.json"; }
  // A regular file outside the stores, for links to point at.
  fs::path outside(const std::string& name, const std::string& text) const {
    const fs::path p = root() / name;
    test::spit(p, text);
    return p;
  }
};

// How a case puts its thing in the store file's place.
using Make = std::function<void(const fs::path& at, const std::string& text)>;

void regular(const fs::path& at, const std::string& text) { test::spit(at, text); }
void link_to_dev_zero(const fs::path& at, const std::string&) {
  fs::create_symlink("/dev/zero", at);
}
void fifo(const fs::path& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }
void directory(const fs::path& at, const std::string&) { fs::create_directories(at / "inside"); }
// The text, then NUL bytes up to `size` (a sparse file).
Make sparse_of(uint64_t size) {
  return [size](const fs::path& at, const std::string& text) {
    test::spit(at, text);
    fs::resize_file(at, size);
  };
}

TEST_F(StoreFilesTest, BadFilesReadAsDefaultsOrEmptyAndAreNeverWrittenOver) {
  const std::string good_settings = R"({"port": 8080})";
  const std::string good_history = R"([{"id":"7","atMs":7,"status":"done","text":"kept"}])";
  const fs::path settings_target = outside("settings-target.json", good_settings);
  const fs::path history_target = outside("history-target.json", good_history);
  struct Case {
    const char* name;
    Make make;
    std::string settings_text;
    SettingsFileState settings_state;
    uint16_t port;  // of the settings as loaded
    std::string history_text;
    size_t entries;  // as loaded; 0 with `history_rejected` when the file is refused
    bool history_rejected;
  };
  const Case cases[] = {
      {"repeated unknown keys with nested values", regular,
       R"({"port":8080,"x":1,"x":[1],"y":{"a":[{}]},"y":{"b":{"c":[1,2]}}})",
       SettingsFileState::Parsed, 8080,
       R"([{"id":"1","atMs":1,"status":"done","x":1,"x":[1,{"y":[]}]},{"id":"2","atMs":2,)"
       R"("status":"failed","z":{},"z":{"w":[[]]}}])",
       2, false},
      {"the shortest such file", regular, R"({"":0,"":{"":3}})", SettingsFileState::Parsed, 7423,
       R"([{"id":"1","atMs":1,"status":"done","":0,"":{"":3}}])", 1, false},
      {"a repeated field with a nested value", regular, R"({"port":8080,"port":[1]})",
       SettingsFileState::Rejected, 7423,
       R"([{"id":"1","atMs":1,"status":"done","text":"a","text":{"b":1}}])", 0, true},
      {"a raw NUL after the value", regular, "{\"port\":8080}\0garbage"s,
       SettingsFileState::Rejected, 7423, "[]\0"s, 0, true},
      {"a link to /dev/zero", link_to_dev_zero, "", SettingsFileState::Rejected, 7423, "", 0, true},
      {"a FIFO", fifo, "", SettingsFileState::Rejected, 7423, "", 0, true},
      {"a directory", directory, "", SettingsFileState::Rejected, 7423, "", 0, true},
      {"a file one byte over the 64 MiB bound", sparse_of(kReadLimitBytes + 1), good_settings,
       SettingsFileState::Rejected, 7423, good_history, 0, true},
      {"a link to a good file",
       [&](const fs::path& at, const std::string&) {
         fs::create_symlink(at.filename() == "settings.json" ? settings_target : history_target,
                            at);
       },
       "", SettingsFileState::Parsed, 8080, "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings_file().parent_path());
    fs::remove_all(history_file().parent_path());
    fs::create_directories(settings_file().parent_path());
    fs::create_directories(history_file().parent_path());
    ASSERT_NO_FATAL_FAILURE(c.make(settings_file(), c.settings_text));
    ASSERT_NO_FATAL_FAILURE(c.make(history_file(), c.history_text));
    const std::string settings_before = fingerprint(settings_file());
    const std::string history_before = fingerprint(history_file());

    const auto loaded = promptly<LoadedSettings>(settings_file(), load_settings_with_state);
    EXPECT_EQ(loaded.state, c.settings_state);
    Settings expected = default_settings();
    expected.port = c.port;
    EXPECT_EQ(loaded.settings, expected);
    EXPECT_EQ(fingerprint(settings_file()), settings_before);

    const auto entries = promptly<std::vector<Entry>>(history_file(), load_history);
    EXPECT_EQ(entries.size(), c.entries);
    if (!c.history_rejected) continue;
    // None of the side effects of the history's operations writes over a
    // file that was not read...
    EXPECT_EQ(promptly<size_t>(history_file(), recover_interrupted), 0u);
    EXPECT_FALSE(update_entry("1", [](Entry& e) { e.text = "changed"; }).ok());
    EXPECT_TRUE(delete_entry("1").ok());
    EXPECT_EQ(fingerprint(history_file()), history_before);
    // ...and a new dictation moves it aside as it is.
    testing::internal::CaptureStderr();
    add_entry(new_entry(99));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(load_history().size(), 1u);
    size_t aside = 0;
    for (const auto& f : fs::directory_iterator(history_file().parent_path())) {
      if (f.path().filename().string().rfind("history.json.rejected-", 0) == 0) {
        EXPECT_EQ(fingerprint(f.path()), history_before);
        ++aside;
      }
    }
    EXPECT_EQ(aside, 1u);
  }
  EXPECT_EQ(test::slurp(settings_target), good_settings);
  EXPECT_EQ(test::slurp(history_target), good_history);
}

// Two other processes save settings and history in a loop while this one
// reads: every read parses as one of the records written whole. Links
// planted at the old fixed temporary names are never followed.
TEST_F(StoreFilesTest, WritersInTwoProcessesNeverLeaveAMixedFileAndFollowNoLink) {
  Settings small = default_settings();
  Settings large = default_settings();
  large.model = std::string(150000, 'm');
  large.port = 1;
  const std::vector<Entry> one = {new_entry(1)};
  std::vector<Entry> many;
  for (uint64_t i = 0; i < 60; ++i) {
    Entry e = new_entry(100 + i);
    e.text = std::string(2500, static_cast<char>('a' + i % 26));
    many.push_back(e);
  }
  ASSERT_TRUE(save_settings(small).ok());
  ASSERT_TRUE(save_history(one).ok());
  const std::string precious = "precious, never to be written over";
  const fs::path target = outside("precious", precious);
  fs::create_symlink(target, settings_file().parent_path() / "settings.json.tmp");
  fs::create_symlink(target, history_file().parent_path() / "history.json.tmp");

  constexpr int kSaves = 300;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kSaves; ++i) {
        const bool big = (i + w) % 2 == 1;
        ok = save_settings(big ? large : small).ok() && ok;
        ok = save_history(big ? many : one).ok() && ok;
      }
      _exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  size_t reads = 0;
  std::string bad;
  std::vector<int> statuses(writers.size(), -1);  // -1 while the writer runs
  for (;;) {
    bool any_running = false;
    for (size_t i = 0; i < writers.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      const pid_t got = ::waitpid(writers[i], &status, WNOHANG);
      if (got == writers[i]) {
        statuses[i] = status;
      } else {
        any_running = true;
      }
    }
    const auto settings = load_settings_with_state();
    if (settings.state != SettingsFileState::Parsed ||
        !(settings.settings == small || settings.settings == large)) {
      bad = "settings.json read as something never written";
    }
    auto history = parse_history(test::slurp(history_path()));
    if (!history.ok()) {
      bad = "history.json did not parse: " + history.error();
    } else if (!(*history == one || *history == many)) {
      bad = "history.json read as a list never written";
    }
    ++reads;
    if (!bad.empty() || !any_running) break;
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    if (statuses[i] == -1) {
      ASSERT_EQ(::waitpid(writers[i], &statuses[i], 0), writers[i]);
    }
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << statuses[i];
  }
  EXPECT_EQ(bad, "") << "after " << reads << " reads";
  EXPECT_GT(reads, 10u);
  EXPECT_EQ(test::slurp(target), precious);
  EXPECT_EQ(fs::read_symlink(settings_file().parent_path() / "settings.json.tmp"), target);
  EXPECT_EQ(fs::read_symlink(history_file().parent_path() / "history.json.tmp"), target);
  // Every write renamed its own temporary file: none is left but the links.
  EXPECT_EQ(test::temporaries_beside(settings_file()),
            std::vector<std::string>{"settings.json.tmp"});
  EXPECT_EQ(test::temporaries_beside(history_file()), std::vector<std::string>{"history.json.tmp"});
}

}  // namespace
}  // namespace tv
