// The control endpoint under load from a second process (wrk), under
// malformed requests, and at its limits.
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"
#include "support/endpoint_fixture.h"
#include "support/services.h"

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

// The limits at their real values: a header block (request line, fields
// and the blank line) of 8 KiB and a body of 64 KiB pass, one byte more does
// not.
TEST_F(EndpointTest, DefaultHeaderAndBodyLimitsAreExact) {
  const EndpointLimits defaults;
  ASSERT_EQ(defaults.header_bytes, 8u * 1024);
  ASSERT_EQ(defaults.body_bytes, 64u * 1024);
  const auto header_block = [](size_t total) {
    const std::string start = "GET /status HTTP/1.1\r\nConnection: close\r\nX-Filler: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'h') + end;
  };
  const auto with_body = [](size_t length) {
    return "GET /status HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + std::string(length, 'b');
  };
  struct Case {
    const char* name;
    std::string request;
    const char* answer_starts;
  } cases[] = {
      {"header block of 8 KiB", header_block(8 * 1024), "HTTP/1.1 200 "},
      {"header block one byte over", header_block(8 * 1024 + 1), "HTTP/1.1 431 "},
      {"body of 64 KiB", with_body(64 * 1024), "HTTP/1.1 200 "},
      {"body one byte over", with_body(64 * 1024 + 1), "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange_raw(c.request);
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << c.name << ": " << answer.substr(0, 40);
  }
}

// Connections as a local process can hold them: idle between requests, or
// with a request that never finishes arriving.
class HeldConnections {
 public:
  explicit HeldConnections(uint16_t port) : port_(port) {}
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections() {
    for (const int fd : fds_) ::close(fd);
  }

  // One whole request answered, then nothing. (A moment passes after the
  // answer, so that the endpoint has counted it idle before the next
  // connection comes.)
  testing::AssertionResult open_idle() {
    const int fd = test::connect_loopback(port_);
    if (fd < 0) return testing::AssertionFailure() << "no connection";
    fds_.push_back(fd);
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    std::string answer;
    while (answer.find("}") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return testing::AssertionFailure() << "no answer: " << answer;
      answer.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(2ms);
    return testing::AssertionSuccess();
  }
  // The start of a request, the rest never sent.
  testing::AssertionResult open_arriving() {
    const int fd = test::connect_loopback(port_);
    if (fd < 0) return testing::AssertionFailure() << "no connection";
    fds_.push_back(fd);
    const std::string start = "POST /toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    return testing::AssertionSuccess();
  }

  // Which of them the endpoint has closed, in the order they were opened.
  std::vector<bool> closed() const {
    std::vector<bool> out;
    for (const int fd : fds_) {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      out.push_back(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK));
    }
    return out;
  }
  size_t closed_count() const {
    const auto c = closed();
    return static_cast<size_t>(std::count(c.begin(), c.end(), true));
  }

 private:
  uint16_t port_;
  std::vector<int> fds_;
};

// The GNOME keybinding's curl gives up after 2 s; connections held by a
// local process must never make it wait: the longest waiting are closed
// to make room, oldest first.
TEST_F(EndpointTest, HeldConnectionsNeverKeepTheKeybindingWaiting) {
  ASSERT_TRUE(wait_for_no_connections());
  HeldConnections held(port);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(held.open_idle()) << i;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(held.open_arriving()) << i;
  const auto start = std::chrono::steady_clock::now();
  const test::CommandResult toggled = test::run_command(
      "curl -s --noproxy '*' -m 2 -X POST http://127.0.0.1:" + std::to_string(port) + "/toggle");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(toggled.exit_code, 0) << toggled.output;
  EXPECT_EQ(toggled.output, R"({"ok":true,"phase":"recording"})");
  EXPECT_LT(took, 2s);

  // 128 slots: curl's and the 127 connections opened last are still held;
  // everything opened before them was closed, in order.
  const size_t expected = 400 - (EndpointLimits{}.connections - 1);
  EXPECT_TRUE(test::wait_until([&] { return held.closed_count() >= expected; }, 3000ms));
  const auto closed = held.closed();
  EXPECT_EQ(held.closed_count(), expected);
  const auto first_open = std::find(closed.begin(), closed.end(), false);
  EXPECT_TRUE(std::all_of(first_open, closed.end(), [](bool c) { return !c; }))
      << "a connection was closed while an older one was kept";
}

class LimitedEndpointTest : public EndpointTest {
 protected:
  void SetUp() override { test::CoreTest::SetUp(); }
  void start_with(size_t connections, std::chrono::milliseconds read_time) {
    EndpointLimits limits;
    limits.connections = connections;
    limits.read_time = read_time;
    ASSERT_NO_FATAL_FAILURE(start_endpoint(limits));
  }
};

TEST_F(LimitedEndpointTest, SilentClientsAreCutOffAfterTheReadTime) {
  ASSERT_NO_FATAL_FAILURE(start_with(2, 400ms));
  ASSERT_TRUE(wait_for_no_connections());
  // A client that starts a request and never finishes it, and one that
  // sends nothing, are closed after the read time.
  HeldConnections held(port);
  ASSERT_TRUE(held.open_arriving());
  ASSERT_TRUE(held.open_idle());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::wait_until([&] { return held.closed_count() == 2; }, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(LimitedEndpointTest, ANewClientTakesTheSlotOfTheLongestWaiting) {
  ASSERT_NO_FATAL_FAILURE(start_with(2, 60s));
  ASSERT_TRUE(wait_for_no_connections());
  HeldConnections held(port);
  ASSERT_TRUE(held.open_idle());      // waiting longest
  ASSERT_TRUE(held.open_arriving());  // its request began later
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("", "/status").status, 200);
  // Served at once, not after a held client's read time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(test::wait_until([&] { return held.closed_count() == 1; }, 10000ms));
  EXPECT_EQ(held.closed(), (std::vector<bool>{true, false}));
}

// Only while every slot serves a request does a new client wait, in the
// backlog, for one to end.
TEST_F(LimitedEndpointTest, WhileEverySlotServesARequestANewClientWaits) {
  ASSERT_NO_FATAL_FAILURE(start_with(1, 10s));
  ASSERT_EQ(curl("-X POST", "/start").status, 200);
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    fakes.transcribe_delay = 1500ms;
  }
  auto stopping = std::async(std::launch::async, [&] {
    return test::run_command("curl -s --noproxy '*' -m 10 -X POST '" + url("/stop") + "'");
  });
  // The stop's request has reached the core.
  ASSERT_TRUE(test::wait_until([&] { return app->payloads("tv-state").size() >= 2; }, 5000ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("", "/status").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  const test::CommandResult stopped = stopping.get();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(json::parse(stopped.output)["ok"], true) << stopped.output;
}

}  // namespace
}  // namespace tv
