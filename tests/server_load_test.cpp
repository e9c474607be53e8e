// The control endpoint under load from a second process (wrk), under
// malformed requests, and at its limits.
#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"
#include "support/endpoint_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EndpointTest;

size_t open_descriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// What the open descriptors point at, for a failure message.
std::string descriptor_targets() {
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), ec).string() +
           "\n";
  }
  return out;
}

// Counts answers per thread; a thread that has `limit` of them stops and
// leaves a file "done-<n>" in the directory given (wrk itself only ends when
// its duration is over or on SIGINT).
constexpr const char* kCountingScript = R"(
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end
function init(args) limit = tonumber(args[1]); marks = args[2]; answers = 0; bad = 0 end
function response(status, headers, body)
  answers = answers + 1
  if status ~= 200 then bad = bad + 1 end
  if answers == limit then
    io.open(marks .. "/done-" .. id, "w"):close()
    wrk.thread:stop()
  end
end
function done(summary, latency, requests)
  local total, wrong = 0, 0
  for _, t in ipairs(threads) do
    total = total + t:get("answers")
    wrong = wrong + t:get("bad")
  end
  local e = summary.errors
  io.write(string.format("answers=%d bad=%d errors=%d\n", total, wrong,
                         e.connect + e.read + e.write + e.timeout))
end
)";

TEST_F(EndpointTest, TwentyThousandStatusRequestsOverSixtyFourConnections) {
  // The baseline is taken once the set-up's own request has been closed on
  // the server's side too.
  ASSERT_TRUE(wait_for_no_connections()) << descriptor_targets();
  const size_t before = open_descriptors();
  const fs::path script = root() / "count.lua";
  test::spit(script, kCountingScript);
  const fs::path marks = root() / "marks";
  fs::create_directories(marks);
  const fs::path output = root() / "wrk.out";
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  SpawnOptions options;
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  // 4 threads x 5000 answers; the duration is only an upper bound.
  Result<ChildProcess> wrk =
      spawn_process({"wrk", "-t4", "-c64", "-d60s", "--timeout", "10s", "-s", script.string(),
                     url("/status"), "--", "5000", marks.string()},
                    options);
  ASSERT_TRUE(wrk.ok()) << wrk.error();
  out.reset();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto finished = [&] {
    size_t count = 0;
    for (const auto& mark : fs::directory_iterator(marks)) count += mark.is_regular_file();
    return count == 4;
  };
  while (!finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  wrk->signal(SIGINT);
  Result<int> ended = wrk->wait();
  ASSERT_TRUE(ended.ok());
  const test::CommandResult run{WIFEXITED(*ended) ? WEXITSTATUS(*ended) : -1, test::slurp(output)};
  ASSERT_EQ(run.exit_code, 0) << run.output;
  unsigned long answers = 0, bad = 0, errors = 0;
  const size_t at = run.output.find("answers=");
  ASSERT_NE(at, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + at, "answers=%lu bad=%lu errors=%lu", &answers, &bad,
                        &errors),
            3)
      << run.output;
  EXPECT_GE(answers, 20000u) << run.output;
  EXPECT_EQ(bad, 0u) << run.output;
  EXPECT_EQ(errors, 0u) << run.output;
  // Every connection's socket is closed again.
  EXPECT_TRUE(wait_for_no_connections()) << descriptor_targets();
  size_t after = open_descriptors();
  for (int i = 0; i < 1000 && after > before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = open_descriptors();
  }
  EXPECT_EQ(after, before) << descriptor_targets();
  EXPECT_EQ(curl("", "/status").status, 200);
}

TEST_F(EndpointTest, MalformedRequestsAreRefusedAndTheEndpointAnswersOn) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer_starts;  // "" : the connection is closed without an answer
  };
  const Case cases[] = {
      {"garbage", std::string("\x00\x01\x02 garbage\r\n\r\n", 15), "HTTP/1.1 400 "},
      {"no version", "GET /status\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET /status HTTP/9.x\r\n\r\n", "HTTP/1.1 400 "},
      {"space in target", "GET /sta tus HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"bad header line", "GET /status HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST /toggle HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400 "},
      {"two lengths", "POST /toggle HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"bad chunk", "POST /toggle HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
      {"oversize header",
       "GET /status HTTP/1.1\r\nX-Filler: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"many headers",
       "GET /status HTTP/1.1\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
             return lines;
           }() +
           "\r\n",
       "HTTP/1.1 431 "},
      {"oversize body",
       "POST /toggle HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
       "HTTP/1.1 413 "},
      {"truncated header", "GET /status HTTP/1.1\r\nHost: 127", ""},
      {"truncated body", "POST /toggle HTTP/1.1\r\nContent-Length: 50\r\n\r\nshort", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    (void)::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const std::string answer = read_to_end(fd);
    ::close(fd);
    if (*c.answer_starts == '\0') {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
  }
  // An unknown method is a well-formed request: the router's 405.
  EXPECT_EQ(
      exchange_raw("BREW /toggle HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 405 ", 0),
      0u);
  // Nothing reached the core, and the endpoint still answers.
  EXPECT_EQ(curl("", "/status").status, 200);
  EXPECT_EQ(curl("-X POST", "/toggle").body, R"({"ok":true,"phase":"recording"})");
}

TEST_F(EndpointTest, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  const std::string answer = exchange_raw(
      "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /history HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  size_t replies = 0;
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.find("HTTP/1.1 ", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 3u) << answer;
  EXPECT_NE(answer.find("{\"entries\":[]}HTTP/1.1 404 Not Found\r\n"), std::string::npos) << answer;
}

class LimitedEndpointTest : public EndpointTest {
 protected:
  void SetUp() override {
    test::CoreTest::SetUp();
    EndpointLimits limits;
    limits.connections = 2;
    limits.read_time = 400ms;
    start_endpoint(limits);
  }
};

TEST_F(LimitedEndpointTest, SilentClientsAreCutOffAndFurtherOnesWaitForASlot) {
  // A client that starts a request and never finishes it is closed after
  // the read time.
  const int dripping = connect_raw();
  ASSERT_GE(dripping, 0);
  const std::string partial = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  (void)::send(dripping, partial.data(), partial.size(), MSG_NOSIGNAL);
  const int silent = connect_raw();
  ASSERT_GE(silent, 0);

  // Both slots are taken: curl waits in the backlog until they are freed.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("", "/status").status, 200);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);

  EXPECT_EQ(read_to_end(dripping), "");
  EXPECT_EQ(read_to_end(silent), "");
  ::close(dripping);
  ::close(silent);
}

}  // namespace
}  // namespace tv
