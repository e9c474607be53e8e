/*
 * Takes snapshots of the CPU time and memory of a process and its descendants. One pass over /proc
 * records parents and ticks; a second climbs the parent links to pick those under the root and
 * reads their memory. CPU use over a span is the difference of two snapshots, matched by pid.
 */
#include "app/proc_usage.h"

#include <filesystem>
#include <map>
#include <sstream>

#include "support/test_env.h"

namespace tv::bench {
namespace {

namespace fs = std::filesystem;

// The "<key>: <n> kB" line of a /proc status file.
uint64_t kb_field(const std::string& text, const std::string& key) {
  // The newline and colon pin the whole key, so "Pss" can't match "Pss_Anon:". Callers prepend a
  // newline so that a first line matches too.
  const auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + key.size() + 2));
}

struct Stat {
  pid_t parent = 0;
  uint64_t ticks = 0;
};

bool read_stat(pid_t pid, Stat& out) {
  const std::string text = test::slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces or ")", so fields are counted from the last one; two
  // characters on is the state, field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  uint64_t skip, utime, stime;
  fields >> state >> out.parent;
  // ppid is field 4; utime and stime are fields 14 and 15.
  for (int i = 5; i <= 13; ++i) fields >> skip;
  fields >> utime >> stime;
  out.ticks = utime + stime;
  return state != "Z" && static_cast<bool>(fields);
}

}  // namespace

std::vector<ProcessUsage> process_tree_usage(pid_t root) {
  std::map<pid_t, Stat> all;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat s;
    if (read_stat(std::stoi(name), s)) all[std::stoi(name)] = s;
  }
  const auto descends = [&](pid_t pid) {
    // The cap ends the climb should parent links read at different moments form a loop.
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == root) return true;
      const auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.parent;
    }
    return false;
  };
  std::vector<ProcessUsage> tree;
  for (const auto& [pid, stat] : all) {
    if (!descends(pid)) continue;
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessUsage u;
    u.pid = pid;
    // NUL separates the arguments, so c_str() keeps just the first.
    u.name = fs::path(test::slurp(proc / "cmdline").c_str()).filename().string();
    u.cpu_ticks = stat.ticks;
    u.rss_kb = kb_field("\n" + test::slurp(proc / "status"), "VmRSS");
    const std::string rollup = "\n" + test::slurp(proc / "smaps_rollup");
    u.pss_kb = kb_field(rollup, "Pss");
    u.anon_kb = kb_field(rollup, "Pss_Anon");
    tree.push_back(u);
  }
  return tree;
}

uint64_t cpu_ticks_between(const std::vector<ProcessUsage>& before,
                           const std::vector<ProcessUsage>& after) {
  std::map<pid_t, uint64_t> started;
  for (const auto& u : before) started[u.pid] = u.cpu_ticks;
  uint64_t ticks = 0;
  for (const auto& u : after) {
    const auto it = started.find(u.pid);
    // A pid going from 100 to 130 adds 30, a new one at 40 adds 40; one gone from `after` adds
    // nothing.
    ticks += it == started.end() ? u.cpu_ticks : u.cpu_ticks - it->second;
  }
  return ticks;
}

}  // namespace tv::bench
