// What a process and everything it started cost, read from /proc: CPU time,
// resident memory and proportional set size (shared pages divided among
// the processes that share them).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tv::bench {

struct ProcessUsage {
  pid_t pid = 0;
  std::string name;        // the executable's base name
  uint64_t cpu_ticks = 0;  // user and system time, in clock ticks
  uint64_t rss_kb = 0;
  uint64_t pss_kb = 0;
  uint64_t anon_kb = 0;  // the part of pss_kb not backed by files (heap, stacks)
};

// The process and all its descendants, living ones only.
std::vector<ProcessUsage> process_tree_usage(pid_t root);

// CPU ticks a process of `before` (by pid) used until `after`; processes
// that appeared meanwhile count whole.
uint64_t cpu_ticks_between(const std::vector<ProcessUsage>& before,
                           const std::vector<ProcessUsage>& after);

}  // namespace tv::bench
