/*
 * Fetches uv, verifies and unpacks it under runtime_dir, then has it build the engine's Python
 * environment and put faster-whisper into it. install_speech_engine drives the steps in the order
 * they depend on: uv, environment, package, import check; the first error ends the chain. Apart
 * from the paths handed along, the steps are tied together by fixed places on disk, so a later one
 * relies on what an earlier one left there. Downloads, unpacking and the uv calls go through
 * run_step, which turns a failed exit into a text with the end of the output.
 */
#include "engine/install.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "engine/discovery.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

// Runs 60 s past the --max-time of 900 given to curl, so that a single stalled attempt is ended by
// curl, with its own message, before the runner kills it. Retries share the same 960 s.
constexpr uint64_t kDownloadSeconds = 960;
constexpr uint64_t kExtractSeconds = 300;
constexpr uint64_t kVenvSeconds = 900;
constexpr uint64_t kPipSeconds = 1200;
constexpr int kUvSearchDepth = 3;
// A SHA-256 has 32 bytes, each written as two hex digits: 64 characters.
constexpr size_t kSha256HexLength = 64;

// Lets unique_ptr free the GLib checksum on every way out of file_sha256, a failed read included.
struct ChecksumFree {
  void operator()(GChecksum* c) const { g_checksum_free(c); }
};
using ChecksumPtr = std::unique_ptr<GChecksum, ChecksumFree>;

// Runs a step's command: a runner error unchanged, a failed run as
// "{failure_prefix}: {tail of its output}".
Status run_step(const Command& command, uint64_t limit, const std::string& label,
                const std::string& failure_prefix) {
  auto outcome = run_with_timeout(command, limit, label);
  if (!outcome) return fail(outcome.error());
  if (!outcome->success) {
    return fail(with_prefix(failure_prefix, tail_output_lines(outcome->output)));
  }
  return {};
}

Status make_dir(const fs::path& dir) {
  auto made = create_dirs(dir);
  if (!made) return fail(with_prefix(dir.string(), made.error()));
  return {};
}

void remove_tree_quietly(const fs::path& dir) {
  // Cleaning up is best effort: ec is dropped, so a tree that is missing or cannot be removed does
  // not fail the installation here.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Status curl_download(const std::string& url, const fs::path& to,
                     const std::string& failure_prefix) {
  // -f makes an HTTP error status fail the command instead of saving the error page as the file.
  // -sS hides the progress meter but keeps error messages, which end up in the tail that run_step
  // reports. -L follows redirects.
  const Command curl{.program = "curl",
                     .args = {"-fsSL", "--retry", "3", "--retry-delay", "2", "--max-time", "900",
                              "-o", to.string(), url}};
  return run_step(curl, kDownloadSeconds, "download", failure_prefix);
}

// The first word of a checksum file ("<hex>  <name>" or "<hex> *<name>"),
// when it is a SHA-256 in hex.
std::optional<std::string> published_sha256(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  // When the digits run to the end of the text, end is npos and the rest of the text is the word,
  // so a file without a name after the hash works too.
  const auto end = text.find_first_of(" \t\r\n", begin);
  std::string word = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (word.size() != kSha256HexLength) return std::nullopt;
  // Lower-cased because file_sha256 gives lower-case hex and verify_archive compares the two as
  // plain strings. The casts matter: isxdigit and tolower are undefined for negative char values.
  for (char& c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

// Nothing from the archive is used unless its SHA-256 matches the published one.
Status verify_archive(const fs::path& archive, const fs::path& sums, const std::string& sums_url) {
  auto text = read_whole_file(sums);
  if (!text) return fail("download: checksum " + sums_url + " is missing: " + text.error());
  const auto expected = published_sha256(*text);
  if (!expected) return fail("download: checksum " + sums_url + " holds no SHA-256");
  auto actual = file_sha256(archive);
  if (!actual) return fail("download: reading " + archive.string() + ": " + actual.error());
  if (*actual != *expected) {
    return fail("download: checksum mismatch for " + archive.string() + ": expected " + *expected +
                ", got " + *actual);
  }
  return {};
}

// Puts the found uv in place: moved (or copied) to a temporary name beside
// the target, made executable, then renamed over the target, so that a uv at
// the target is always complete and executable.
Status place_uv(const fs::path& found, const fs::path& target) {
  const fs::path partial = target.string() + ".partial";
  remove_quietly(partial);
  std::error_code ec;
  fs::rename(found, partial, ec);
  // A rename cannot cross file systems, so any failure is answered with a copy; if that fails as
  // well, the copy's error is the one reported.
  if (ec) {
    ec.clear();
    fs::copy_file(found, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      remove_quietly(partial);
      return fail("installing uv: " + os_error_text(ec));
    }
  }
  // With replace the mode becomes exactly 0755, whatever the archive or the umask had given the
  // file.
  fs::permissions(partial, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) {
    remove_quietly(partial);
    return fail("making uv executable: " + os_error_text(ec));
  }
  fs::rename(partial, target, ec);
  if (ec) {
    remove_quietly(partial);
    return fail("installing uv: " + os_error_text(ec));
  }
  return {};
}

}  // namespace

fs::path uv_path() { return runtime_dir() / "uv"; }

std::string uv_archive_url() { return std::string(kUvDownloadBase) + "/" + kUvArchiveName; }

// The arguments stay empty for the caller to fill in. Both uv steps start from this command, so
// they share one directory for managed Pythons and the same settings.
Command uv_command(const fs::path& uv) {
  return Command{.program = uv.string(),
                 .args = {},
                 .extra_env = {"UV_PYTHON_INSTALL_DIR=" + (runtime_dir() / "python").string(),
                               "UV_HTTP_TIMEOUT=600", "UV_NO_PROGRESS=1"}};
}

std::optional<fs::path> find_uv_binary(const fs::path& dir, int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // symlink_status describes the link itself, so a link matches neither branch below and cannot
    // lead the search out of the tree or round in a circle.
    const auto type = it->symlink_status(ec).type();
    // An entry that cannot be examined is skipped; the next increment sets ec anew.
    if (ec) continue;
    if (type == fs::file_type::regular && it->path().filename() == "uv") return it->path();
    if (type == fs::file_type::directory) subdirs.push_back(it->path());
  }
  // The files of dir itself have been looked at by now, so depth 0 still finds a uv directly
  // inside. For unpack/a/uv and depth 3, the first call collects a and the second, with depth 2,
  // returns the file.
  if (depth <= 0) return std::nullopt;
  // Directory iteration has no defined order; sorting makes the same tree give the same result
  // each time.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) {
    if (auto found = find_uv_binary(sub, depth - 1)) return found;
  }
  return std::nullopt;
}

Result<std::string> file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error_text(errno));
  ChecksumPtr sum(g_checksum_new(G_CHECKSUM_SHA256));
  // Hashing in pieces of 64 KiB keeps memory use constant, however large the file.
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    g_checksum_update(sum.get(), buf.data(), n);
  }
  // Reading the string closes the checksum, so no update may follow. The text belongs to sum and
  // is copied out before sum is freed.
  return std::string(g_checksum_get_string(sum.get()));
}

Status install_uv() {
  const fs::path runtime = runtime_dir();
  if (auto made = make_dir(runtime); !made) return made;

  const fs::path archive = runtime / kUvArchiveName;
  const fs::path sums = archive.string() + ".sha256";
  const std::string url = uv_archive_url();
  const std::string sums_url = url + ".sha256";
  // Drops a checksum left by an earlier run, so that the archive is measured against the one
  // fetched now.
  remove_quietly(sums);
  if (auto got = curl_download(url, archive, "downloading " + url + " failed"); !got) return got;
  // An archive that cannot be verified is dropped at once.
  Status verified = curl_download(sums_url, sums, "download: checksum " + sums_url + " is missing");
  // Skipped when the checksum could not be fetched, so both kinds of failure reach the same
  // cleanup below.
  if (verified) verified = verify_archive(archive, sums, sums_url);
  if (!verified) {
    remove_quietly(archive);
    remove_quietly(sums);
    return verified;
  }

  const fs::path unpack = runtime / "unpack";
  // Clears an earlier unpacking, whose files find_uv_binary could otherwise come upon.
  remove_tree_quietly(unpack);
  if (auto made = make_dir(unpack); !made) return made;
  const Command tar{.program = "tar", .args = {"-xf", archive.string(), "-C", unpack.string()}};
  if (auto extracted = run_step(tar, kExtractSeconds, "extract", "extracting " + archive.string());
      !extracted) {
    return extracted;
  }

  const auto found = find_uv_binary(unpack, kUvSearchDepth);
  if (!found) return fail("uv was not in the downloaded archive");
  if (auto placed = place_uv(*found, uv_path()); !placed) return placed;

  // Reached only on success. After a failed extraction or placement the archive and the tree stay
  // on disk; the next call downloads again and starts with a cleared unpack directory.
  remove_tree_quietly(unpack);
  remove_quietly(archive);
  remove_quietly(sums);
  return {};
}

Result<fs::path> create_engine_environment(const fs::path& uv) {
  Command venv = uv_command(uv);
  // With only-managed, uv takes one of its own Pythons and never the system's, so the environment
  // does not depend on what the machine has installed.
  venv.args = {"venv",
               "--python",
               kEnginePythonVersion,
               "--python-preference",
               "only-managed",
               engine_env_dir().string()};
  if (auto made =
          run_step(venv, kVenvSeconds, "creating the environment", "could not prepare Python");
      !made) {
    return fail(made.error());
  }
  const fs::path python = engine_env_python();
  // A zero exit alone is not enough: the returned path is started by the later steps, so its
  // existence is checked here, where the error can still name it.
  if (!exists_following_links(python)) {
    return fail("the environment was created but " + python.string() + " is missing");
  }
  return python;
}

Status install_engine_package(const fs::path& uv, const fs::path& python) {
  Command pip = uv_command(uv);
  // --python ties the installation to this interpreter's environment instead of one uv would look
  // for by itself.
  pip.args = {"pip", "install", "--python", python.string(), "faster-whisper"};
  return run_step(pip, kPipSeconds, "installing faster-whisper",
                  "installing the speech libraries failed");
}

Status check_engine_import(const fs::path& python) {
  if (!python_can_import_engine(python)) {
    return fail("the speech libraries installed but cannot be imported");
  }
  return {};
}

// progress must hold a callable, since calling an empty std::function throws.
Result<fs::path> install_speech_engine(const ProgressFn& progress) {
  const fs::path uv = uv_path();
  // Existence is the whole test: a uv already in place is used whatever its version.
  if (!exists_following_links(uv)) {
    progress("downloading the package manager (~20 MB)");
    if (auto installed = install_uv(); !installed) return fail(installed.error());
  }
  progress(std::string("preparing Python ") + kEnginePythonVersion);
  auto python = create_engine_environment(uv);
  if (!python) return python;
  progress("installing the speech libraries");
  if (auto installed = install_engine_package(uv, *python); !installed) {
    return fail(installed.error());
  }
  if (auto imported = check_engine_import(*python); !imported) return fail(imported.error());
  return python;
}

}  // namespace tv
