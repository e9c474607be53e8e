/*
 * Gives a test its own environment and directory tree, plus small file, process and audio helpers.
 * IsolatedTest saves the environment first, then builds the tree and points variables into it, and
 * teardown undoes the two in reverse. The guards change state that the whole process shares
 * (environment, working directory, file size limit, signal handler), so overlapping ones of a kind
 * must end in reverse order of creation.
 */
#include "support/test_env.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace tv::test {

EnvGuard::EnvGuard() {
  // The strings are copied because later setenv calls may replace the entries; environ itself can
  // be null once the environment has been cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) saved_.emplace_back(*e);
}

EnvGuard::~EnvGuard() {
  // Clearing first also drops variables the test added, which replaying the saved ones would leave
  // behind.
  clearenv();
  for (const auto& entry : saved_) {
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

void set_env(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { unsetenv(name.c_str()); }

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  // The error_code overload keeps the destructor from throwing when the old directory is gone.
  std::error_code ec;
  fs::current_path(old_, ec);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the template must be a
  // writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tellanvoss-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    // Falls back to /tmp when TMPDIR names an unusable directory, with a fresh template; without a
    // private directory the test must not go on.
    tmpl = "/tmp/tellanvoss-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory follows links, so links are left out; otherwise the permissions of a target
    // outside the tree would change. The bits are added before the increment, which is when the
    // iterator opens the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void IsolatedTest::SetUp() {
  env_ = std::make_unique<EnvGuard>();
  // Made while TMPDIR still has its outer value; a TempDir the test creates later lands inside
  // this root's tmp.
  root_ = std::make_unique<TempDir>();
  const fs::path r = root();
  for (const char* sub :
       {"home", "home/.config", "home/.local/share", "home/.cache", "runtime", "tmp", "standins"}) {
    fs::create_directories(r / sub);
  }
  // The XDG convention wants the runtime directory open to its owner alone, so the mode is
  // replaced and not merely extended.
  fs::permissions(r / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", (home() / ".config").string());
  set_env("XDG_DATA_HOME", (home() / ".local/share").string());
  set_env("XDG_CACHE_HOME", (home() / ".cache").string());
  set_env("XDG_RUNTIME_DIR", (r / "runtime").string());
  set_env("TMPDIR", (r / "tmp").string());
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_CURRENT_DESKTOP", "TELLANVOSS_PY", "TELLANVOSS_NATIVE_WAYLAND",
                           "TELLANVOSS_PROMPT", "HF_HOME", "APPIMAGE", "ALSA_CONFIG_PATH"}) {
    unset_env(name);
  }
  const char* path = std::getenv("PATH");
  set_env("PATH", standins().string() + ":" + (path ? path : "/usr/bin:/bin"));
}

void IsolatedTest::TearDown() {
  root_.reset();
  env_.reset();
}

fs::path IsolatedTest::standin(const std::string& name, const std::string& body) {
  const fs::path p = standins() / name;
  spit(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  return p;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  // Ignored before the limit drops, since the signal's default action would kill the process at
  // the first write beyond it.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  old_soft_ = limit.rlim_cur;
  // Lowers the soft limit alone; an unprivileged process could not raise a lowered hard limit
  // again.
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = old_soft_;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, old_handler_);
}

std::vector<std::string> temporaries_beside(const fs::path& file) {
  std::vector<std::string> names;
  // For "store.json" this matches "store.json.tmp12" but not "store.json" itself. A directory that
  // can't be read gives an empty list.
  const std::string prefix = file.filename().string() + ".tmp";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  const std::string full = command_line + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  const int status = pclose(pipe);
  // A shell ended by a signal, or a failed pclose, leaves exit_code at -1.
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

void use_file_microphone(const fs::path& dir, const fs::path& raw_fixture) {
  const fs::path conf = dir / "asound.conf";
  // The first line pulls in the system configuration, so its other definitions remain; the "!"
  // replaces the default device instead of merging with it.
  spit(conf,
       "</usr/share/alsa/alsa.conf>\n"
       "pcm.!default {\n"
       "  type file\n"
       "  slave.pcm \"null\"\n"
       "  file \"/dev/null\"\n"
       "  infile \"" +
           raw_fixture.string() +
           "\"\n"
           "  format \"raw\"\n"
           "}\n");
  set_env("ALSA_CONFIG_PATH", conf.string());
}

fs::path fixtures_dir() { return fs::path(TELLANVOSS_FIXTURES); }

}  // namespace tv::test
