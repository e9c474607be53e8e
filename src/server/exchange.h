// One request of a connection as the control endpoint handles it: read off
// a byte stream within the size limits, then answered. The endpoint runs it
// on its TCP connections (with its clocks and connection slots around it);
// any stream with Asio's read-stream operations will do.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/runtime.h"
#include "server/router.h"

namespace tv {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Reads one request: its header, then its body (read to keep the stream in
// step, never used). The parser's own header limit depends on how the bytes
// arrive (it holds the unfinished part, not the whole block), so the header
// block, request line and blank line included, is also measured whole: past
// the limit it is the parser's header_limit error.
template <class Stream>
Task<boost::beast::error_code> read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                            RequestParser& parser, size_t header_limit,
                                            uint64_t body_limit) {
  namespace http = boost::beast::http;
  constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(body_limit);
  auto reading_header = http::async_read_header(stream, buffer, parser, kUseTuple);
  auto [header_error, header_bytes] = co_await std::move(reading_header);
  if (header_error) co_return header_error;
  if (header_bytes > header_limit) co_return http::error::header_limit;
  if (parser.is_done()) co_return boost::beast::error_code{};
  auto reading_body = http::async_read(stream, buffer, parser, kUseTuple);
  auto [body_error, body_bytes] = co_await std::move(reading_body);
  (void)body_bytes;
  co_return body_error;
}

// The answer to a request as read_request left it, or nothing when the
// connection just closes (the client cut the request off; the stream failed
// or timed out). A request the parser refused gets its refusal (431 for a
// header over the limit, 413 for a body over it, 400 for anything else)
// without keep-alive; a request from a web page (is_local_request) gets 403;
// any other the route table's answer. A HEAD answer keeps the headers of the
// GET answer, Content-Length included, and drops its body.
Task<std::optional<Response>> answer_read_request(std::shared_ptr<RouterState> router,
                                                  boost::beast::error_code read_error,
                                                  const RequestParser& parser);

}  // namespace tv
