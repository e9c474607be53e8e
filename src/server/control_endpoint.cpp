#include "server/control_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "server/exchange.h"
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
// How often a house full of requests being served looks for a free
// connection slot, and how long the accept loop rests when the process is
// out of descriptors or memory.
constexpr auto kSlotPoll = 10ms;
constexpr auto kExhaustedPause = 100ms;

std::string loopback_address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// What the endpoint knows of one open connection.
struct ConnectionRecord {
  asio::any_io_executor strand;  // the connection's own
  // Under the endpoint's lock: since when the connection has been waiting
  // for its next request (idle between requests, or a request still
  // arriving); nothing while it serves one. `leaving`: chosen to make room,
  // it closes without serving another request.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  bool leaving = false;
  // The connection's strand only; null until its task has started and once
  // it has ended.
  beast::tcp_stream* stream = nullptr;
};

struct EndpointState {
  std::shared_ptr<RouterState> router;
  EndpointLimits limits;
  std::mutex lock;
  std::list<std::shared_ptr<ConnectionRecord>> connections;  // under lock
};

// One of the endpoint's connection slots, held by a connection task and
// given back when the task ends (or is dropped unstarted).
class ConnectionSlot {
 public:
  // Taken when the connection is accepted: from then on it waits for its
  // first request.
  ConnectionSlot(std::shared_ptr<EndpointState> state, asio::any_io_executor strand)
      : state_(std::move(state)), record_(std::make_shared<ConnectionRecord>()) {
    record_->strand = std::move(strand);
    record_->waiting_since = std::chrono::steady_clock::now();
    std::lock_guard hold(state_->lock);
    at_ = state_->connections.insert(state_->connections.end(), record_);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!state_) return;
    std::lock_guard hold(state_->lock);
    state_->connections.erase(at_);
  }

  const std::shared_ptr<ConnectionRecord>& record() const { return record_; }

  // False once the connection has been chosen to make room.
  bool wanted() {
    std::lock_guard hold(state_->lock);
    return !record_->leaving;
  }
  // After a reply: the connection waits for its next request.
  void start_waiting() {
    std::lock_guard hold(state_->lock);
    record_->waiting_since = std::chrono::steady_clock::now();
  }
  // The wait has ended (a request, or a failure): false when the connection
  // was chosen to make room meanwhile and must close.
  bool stop_waiting() {
    std::lock_guard hold(state_->lock);
    record_->waiting_since.reset();
    return !record_->leaving;
  }

 private:
  std::shared_ptr<EndpointState> state_;
  std::shared_ptr<ConnectionRecord> record_;
  std::list<std::shared_ptr<ConnectionRecord>>::iterator at_;
};

// Lets the endpoint reach the connection's stream while it exists.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<ConnectionRecord> record, beast::tcp_stream& stream)
      : record_(std::move(record)) {
    record_->stream = &stream;
  }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle() { record_->stream = nullptr; }

 private:
  std::shared_ptr<ConnectionRecord> record_;
};

// Called when a new client waits to be accepted. True when it may take a
// slot: one is free, or the connection that has waited longest for its next
// request is closed to make room (a new client never waits for idle ones).
// False when every slot serves a request.
bool make_room(EndpointState& state) {
  std::shared_ptr<ConnectionRecord> chosen;
  {
    std::lock_guard hold(state.lock);
    size_t staying = 0;
    for (const auto& c : state.connections) {
      if (c->leaving) continue;
      ++staying;
      if (c->waiting_since && (!chosen || *c->waiting_since < *chosen->waiting_since)) chosen = c;
    }
    if (staying < state.limits.connections) return true;
    if (!chosen) return false;
    chosen->leaving = true;
  }
  asio::post(chosen->strand, [chosen] {
    if (chosen->stream != nullptr) chosen->stream->close();
  });
  return true;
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

Task<void> serve_connection(std::shared_ptr<EndpointState> state, tcp::socket socket,
                            ConnectionSlot slot) {
  const EndpointLimits limits = state->limits;
  beast::tcp_stream stream(std::move(socket));
  const StreamHandle handle(slot.record(), stream);
  beast::flat_buffer buffer;
  // (A connection chosen to make room before its task started, when the
  // close found no stream yet, ends here.)
  while (slot.wanted()) {
    RequestParser parser;
    stream.expires_after(limits.read_time);
    auto reading = read_request(stream, buffer, parser, limits.header_bytes, limits.body_bytes);
    const beast::error_code read_error = co_await std::move(reading);
    if (!slot.stop_waiting()) break;
    // An operation may take as long as a transcription: no clock while it runs.
    stream.expires_never();
    auto answering = answer_read_request(state->router, read_error, parser);
    const std::optional<Response> response = co_await std::move(answering);
    if (!response) break;
    stream.expires_after(limits.write_time);
    auto writing = http::async_write(stream, *response, kUseTuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error || !response->keep_alive()) break;
    slot.start_waiting();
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
    auto waiting = acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
    auto [wait_error] = co_await std::move(waiting);
    if (wait_error) co_return fail("serve: " + os_error_text(wait_error));
    // A client is waiting: it gets a slot, or waits in the backlog while
    // every slot serves a request.
    while (!make_room(*state)) {
      pause.expires_after(kSlotPoll);
      auto resting = pause.async_wait(kUseTuple);
      (void)co_await std::move(resting);
    }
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
    auto connection =
        serve_connection(state, std::move(socket), ConnectionSlot(state, socket_executor));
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
