#include "server/control_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <iostream>
#include <optional>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "server/router.h"

namespace tv {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kBacklog = 128;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How often a full house looks for a free connection slot, and how long the
// accept loop rests when the process is out of descriptors or memory.
constexpr auto kSlotPoll = 10ms;
constexpr auto kExhaustedPause = 100ms;

std::string loopback_address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

void log_line(const std::string& text) { std::cerr << "[tellanvoss] " + text + "\n"; }

struct EndpointState {
  std::shared_ptr<RouterState> router;
  EndpointLimits limits;
  std::atomic<size_t> open{0};
};

// One of the endpoint's connection slots, held by a connection task and
// given back when the task ends (or is dropped unstarted).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {
    ++state_->open;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (state_) --state_->open;
  }

 private:
  std::shared_ptr<EndpointState> state_;
};

// Requests the parser refuses, and the status they are answered with before
// the connection is closed. Other refusals get 400; a request cut off by the
// client, a timeout or a socket error just close the connection.
struct ParseRefusal {
  http::error code;
  unsigned status;
};
const ParseRefusal kParseRefusals[] = {
    {http::error::header_limit, 431},
    {http::error::buffer_overflow, 431},
    {http::error::body_limit, 413},
};

std::optional<unsigned> refusal_status(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  for (const auto& refusal : kParseRefusals) {
    if (ec == refusal.code) return refusal.status;
  }
  return 400;
}

// What a failed accept means: try again at once, rest a moment first
// (descriptors or memory run out), or the listener is broken.
enum class AcceptFailure { Again, Rest };
const std::pair<int, AcceptFailure> kPassingAcceptFailures[] = {
    {EAGAIN, AcceptFailure::Again},       {EINTR, AcceptFailure::Again},
    {ECONNABORTED, AcceptFailure::Again}, {EPROTO, AcceptFailure::Again},
    {EPERM, AcceptFailure::Again},        {EMFILE, AcceptFailure::Rest},
    {ENFILE, AcceptFailure::Rest},        {ENOBUFS, AcceptFailure::Rest},
    {ENOMEM, AcceptFailure::Rest},
};

std::optional<AcceptFailure> passing_accept_failure(int err) {
  for (const auto& [number, kind] : kPassingAcceptFailures) {
    if (number == err) return kind;
  }
  return std::nullopt;
}

http::response<http::string_body> make_response(const HttpReply& reply, unsigned version,
                                                bool keep_alive, bool head) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  if (!reply.allow.empty()) response.set(http::field::allow, reply.allow);
  response.keep_alive(keep_alive);
  response.body() = reply.body;
  response.prepare_payload();
  // HEAD: the GET reply's headers, Content-Length included, without its body.
  if (head) response.body().clear();
  return response;
}

Task<void> serve_connection(std::shared_ptr<EndpointState> state, tcp::socket socket,
                            ConnectionSlot slot) {
  (void)slot;
  const EndpointLimits limits = state->limits;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    stream.expires_after(limits.read_time);
    auto reading = http::async_read(stream, buffer, parser, kUseTuple);
    auto [read_error, read_bytes] = co_await std::move(reading);
    if (read_error) {
      if (const auto status = refusal_status(read_error)) {
        auto response = make_response(HttpReply{*status, "", "", ""}, 11, false, false);
        stream.expires_after(limits.write_time);
        auto refusing = http::async_write(stream, response, kUseTuple);
        (void)co_await std::move(refusing);
      }
      break;
    }
    // An operation may take as long as a transcription: no clock while it runs.
    stream.expires_never();
    const auto& request = parser.get();
    HttpReply reply{403, "", "", ""};
    if (is_local_request(request.base())) {
      auto answering =
          answer_request(state->router, request.method(), std::string(request.target()));
      reply = co_await std::move(answering);
    }
    auto response = make_response(reply, request.version(), request.keep_alive(),
                                  request.method() == http::verb::head);
    stream.expires_after(limits.write_time);
    auto writing = http::async_write(stream, response, kUseTuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts connections for as long as the listener works; the error is
// "serve: {}". Accepted sockets are close-on-exec from the start (accept4),
// so no child process started meanwhile inherits one.
Task<Status> accept_connections(std::shared_ptr<EndpointState> state, tcp::acceptor& acceptor) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    while (state->open.load() >= state->limits.connections) {
      pause.expires_after(kSlotPoll);
      auto resting = pause.async_wait(kUseTuple);
      (void)co_await std::move(resting);
    }
    auto waiting = acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
    auto [wait_error] = co_await std::move(waiting);
    if (wait_error) co_return fail("serve: " + os_error_text(wait_error));
    UniqueFd accepted(
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.valid()) {
      const int err = errno;
      const auto passing = passing_accept_failure(err);
      if (!passing) co_return fail("serve: " + os_error_text(err));
      if (*passing == AcceptFailure::Rest) {
        pause.expires_after(kExhaustedPause);
        auto resting = pause.async_wait(kUseTuple);
        (void)co_await std::move(resting);
      }
      continue;
    }
    // Each connection on a strand of its own: the stream's timeout handler
    // and the connection's task never run at once on two workers.
    tcp::socket socket(asio::make_strand(executor));
    beast::error_code ec;
    socket.assign(tcp::v4(), accepted.get(), ec);
    if (ec) continue;
    accepted.release();
    const auto socket_executor = socket.get_executor();
    auto connection = serve_connection(state, std::move(socket), ConnectionSlot(state));
    asio::co_spawn(socket_executor, std::move(connection), asio::detached);
  }
}

}  // namespace

Result<ControlListener> bind_control_endpoint(const asio::any_io_executor& executor,
                                              uint16_t port) {
  const std::string address = loopback_address(port);
  const auto failed = [&](int err) { return fail("bind " + address + ": " + os_error_text(err)); };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(errno);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failed(errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) return failed(errno);
  if (::listen(fd.get(), kBacklog) != 0) return failed(errno);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return failed(errno);
  }
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return fail("bind " + address + ": " + os_error_text(ec));
  fd.release();
  const uint16_t bound = ntohs(addr.sin_port);
  return ControlListener{std::move(acceptor), loopback_address(bound), bound};
}

Task<void> run_control_endpoint(CorePtr core, ControlListener listener, EndpointLimits limits) {
  auto state = std::make_shared<EndpointState>();
  state->router = std::make_shared<RouterState>();
  state->router->core = std::move(core);
  state->limits = limits;
  log_line("control endpoint on http://" + listener.address);
  auto accepting = accept_connections(state, listener.acceptor);
  const Status served = co_await std::move(accepting);
  if (!served) log_line("control endpoint failed: " + served.error());
}

Task<void> serve_control_endpoint(CorePtr core, uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  Result<ControlListener> bound = bind_control_endpoint(executor, port);
  if (!bound) {
    log_line("control endpoint failed: " + bound.error());
    co_return;
  }
  auto serving = run_control_endpoint(std::move(core), std::move(*bound), EndpointLimits{});
  co_await std::move(serving);
}

}  // namespace tv
