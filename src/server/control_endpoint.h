// The local HTTP control endpoint: an HTTP/1.1 server on 127.0.0.1 through
// which local tools (the GNOME keybinding's curl among them) drive the
// dictation core. Boost.Beast on the program's async runtime.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "core/core.h"

namespace tv {

// Limits that keep one client from holding the endpoint.
struct EndpointLimits {
  // The request line and headers together.
  size_t header_bytes = 8 * 1024;
  // A body is read (to keep the connection in step) and ignored.
  uint64_t body_bytes = 64 * 1024;
  // Time for a whole request to arrive, counted from when the connection
  // starts waiting for it (so it is also the keep-alive idle time).
  std::chrono::milliseconds read_time{10'000};
  std::chrono::milliseconds write_time{10'000};
  // Connections held at once. When all are held and a new client arrives,
  // the connection that has waited longest for its next request (idle, or
  // its request still arriving) is closed to make room; only while every
  // one serves a request does the new client wait in the listen backlog.
  size_t connections = 128;
};

// A bound, listening socket (close-on-exec, like every accepted one).
struct ControlListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string address;  // "127.0.0.1:<port>", the port as bound
  uint16_t port = 0;
};

// Binds 127.0.0.1:port (port 0: any free one) with a backlog of 128; the
// error is "bind {address}: {system's description}".
Result<ControlListener> bind_control_endpoint(const boost::asio::any_io_executor& executor,
                                              uint16_t port);

// Logs "[tellanvoss] control endpoint on http://{address}" and serves until
// serving fails, then logs "[tellanvoss] control endpoint failed: serve: {}".
Task<void> run_control_endpoint(CorePtr core, ControlListener listener, EndpointLimits limits = {});

// The endpoint task started once at start-up: binds the port and serves for
// the rest of the process. A bind failure is logged as
// "[tellanvoss] control endpoint failed: bind {}: {}" and the task ends; the
// program runs on without the endpoint.
Task<void> serve_control_endpoint(CorePtr core, uint16_t port);

}  // namespace tv
