// A control endpoint on a free loopback port, serving a Core on stand-ins,
// and helpers that talk to it with the real curl or a raw socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/control_endpoint.h"
#include "support/core_fixture.h"

namespace tv::test {

struct HttpAnswer {
  int status = 0;       // 0: no answer (curl failed)
  std::string headers;  // the header block, lines ended by CRLF
  std::string body;
  int curl_exit = -1;
};

// Connects a raw socket to 127.0.0.1:port (reads on it give up after 5 s);
// -1 on failure.
inline int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class EndpointTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    start_endpoint(EndpointLimits{});
  }

  void start_endpoint(EndpointLimits limits) {
    Result<ControlListener> bound = bind_control_endpoint(rt->executor(), 0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port = bound->port;
    spawn_detached(*rt, run_control_endpoint(core, std::move(*bound), limits));
    // Once a request is answered, the start line has been logged.
    ASSERT_EQ(
        exchange_raw("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0),
        0u);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Runs curl with the given arguments (a shell word list) against a path.
  HttpAnswer curl(const std::string& args, const std::string& path) {
    const fs::path head = root() / "curl-headers";
    const fs::path body = root() / "curl-body";
    fs::remove(head);
    fs::remove(body);
    const CommandResult run =
        run_command("curl -s --noproxy '*' -m 10 -D '" + head.string() + "' -o '" + body.string() +
                    "' " + args + " '" + url(path) + "'");
    HttpAnswer answer;
    answer.curl_exit = run.exit_code;
    if (!fs::exists(head)) return answer;
    answer.headers = slurp(head);
    if (fs::exists(body)) answer.body = slurp(body);
    if (answer.headers.rfind("HTTP/1.1 ", 0) == 0)
      answer.status = std::stoi(answer.headers.substr(9, 3));
    return answer;
  }

  // Connects a raw socket to the endpoint; -1 on failure.
  int connect_raw() const { return connect_loopback(port); }

  // Reads until the peer closes (or 5 s pass without data).
  static std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends bytes on a fresh connection and returns everything the endpoint
  // answers before it closes the connection.
  std::string exchange_raw(const std::string& bytes) {
    const int fd = connect_raw();
    if (fd < 0) return "<no connection>";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = read_to_end(fd);
    ::close(fd);
    return answer;
  }

  // Server-side sockets on the endpoint's port: the listener and the
  // accepted connections.
  std::vector<int> server_sockets() const {
    std::vector<int> fds;
    for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(link.path().filename().string());
      sockaddr_in addr{};
      socklen_t length = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
          addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
        fds.push_back(fd);
      }
    }
    return fds;
  }

  // Waits (up to 10 s) until the endpoint holds no connection, only its
  // listener: a client sees the end of its answer a moment before the
  // connection's task has closed the server's side.
  bool wait_for_no_connections() const {
    for (int i = 0; i < 1000; ++i) {
      if (server_sockets().size() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_sockets().size() == 1;
  }

  uint16_t port = 0;
};

}  // namespace tv::test
