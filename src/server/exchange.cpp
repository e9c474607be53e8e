#include "server/exchange.h"

#include <string>

namespace tv {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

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

Response make_response(const HttpReply& reply, unsigned version, bool keep_alive, bool head) {
  Response response{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  if (!reply.allow.empty()) response.set(http::field::allow, reply.allow);
  response.keep_alive(keep_alive);
  response.body() = reply.body;
  response.prepare_payload();
  // HEAD: the GET reply's headers, Content-Length included, without its body.
  if (head) response.body().clear();
  return response;
}

}  // namespace

Task<std::optional<Response>> answer_read_request(std::shared_ptr<RouterState> router,
                                                  beast::error_code read_error,
                                                  const RequestParser& parser) {
  if (read_error) {
    const std::optional<unsigned> status = refusal_status(read_error);
    if (!status) co_return std::nullopt;
    co_return make_response(HttpReply{*status, "", "", ""}, 11, false, false);
  }
  const auto& request = parser.get();
  HttpReply reply{403, "", "", ""};
  if (is_local_request(request.base())) {
    auto answering =
        answer_request(std::move(router), request.method(), std::string(request.target()));
    reply = co_await std::move(answering);
  }
  co_return make_response(reply, request.version(), request.keep_alive(),
                          request.method() == http::verb::head);
}

}  // namespace tv
