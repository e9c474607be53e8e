// Control endpoint figures with wrk as the load generator, against a core on
// stand-ins (a recorder that writes one second of silence, a transcriber and
// a delivery that answer at once):
//   1. POST /history/<id>/retry for an unknown id on an empty history (the
//      operation-task round trip alone) on 8 connections;
//   2. POST /toggle round trips on one connection (each one starts or stops
//      a dictation: recorder start or stop, history writes);
// median and p99 come from wrk's latency distribution;
//   3. GET /status throughput on 64 connections.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/process.h"
#include "core/core.h"
#include "server/control_endpoint.h"

namespace {

namespace fs = std::filesystem;

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "tellanvoss-endpointbench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path root(tmpl);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/arecord")
      << "#!/bin/sh\nhead -c 32000 /dev/zero > \"${12}\"; exec sleep 600\n";
  fs::permissions(root / "bin/arecord", fs::perms::owner_all);
  std::ofstream(root / "post.lua") << "wrk.method = \"POST\"\n";
  setenv("HOME", tmpl.c_str(), 1);
  setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  return root;
}

void run_wrk(const std::string& title, std::vector<std::string> argv) {
  std::cout << "== " << title << "\n" << std::flush;
  argv.insert(argv.begin(), "wrk");
  tv::SpawnOptions options;
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  tv::Result<tv::ChildProcess> child = tv::spawn_process(argv, options);
  if (!child) {
    std::cerr << "wrk: " << child.error() << "\n";
    std::exit(1);
  }
  (void)child->wait();
  std::cout << "\n";
}

}  // namespace

int main() {
  const fs::path root = make_home();
  tv::Runtime rt(0, 32);
  tv::CoreServices services;
  services.transcribe = [](fs::path, std::string, uint64_t) -> tv::Task<tv::Result<std::string>> {
    co_return std::string("Hello there.");
  };
  services.deliver = [](std::string, bool, bool, bool) -> tv::Task<tv::Result<std::string>> {
    co_return std::string("pasted");
  };
  services.find_python = [] { return std::optional<fs::path>(); };
  services.model_is_cached = [](const std::string&) { return false; };
  auto core = tv::make_core(rt, nullptr, tv::default_settings(), services);
  tv::Result<tv::ControlListener> bound = tv::bind_control_endpoint(rt.executor(), 0);
  if (!bound) {
    std::cerr << bound.error() << "\n";
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(bound->port);
  tv::spawn_detached(rt, tv::run_control_endpoint(core, std::move(*bound)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string post = (root / "post.lua").string();
  run_wrk("POST /history/1/retry (unknown id, empty history), 8 connections",
          {"-t2", "-c8", "-d5s", "--latency", "-s", post, base + "/history/1/retry"});
  run_wrk("POST /toggle, 1 connection",
          {"-t1", "-c1", "-d5s", "--latency", "-s", post, base + "/toggle"});
  run_wrk("GET /status, 64 connections", {"-t4", "-c64", "-d5s", "--latency", base + "/status"});

  rt.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
