// The control endpoint's route table: which request reaches which core
// operation, what the router answers by itself (403, 404, 405, 400), and the
// reply of an operation task that ends without a value.
#pragma once

#include <atomic>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/core.h"

namespace tv {

// Shared by every connection of one endpoint.
struct RouterState {
  CorePtr core;
  // Numbers the operation tasks (for the task-failure reply).
  std::atomic<uint64_t> task_numbers{0};
};

// What goes back to the client: a status, an optional content type and
// Allow header, and the body (empty for the router's own answers).
struct HttpReply {
  unsigned status = 200;
  std::string content_type;
  std::string allow;
  std::string body;
};

// A request may reach the routes only from a local tool: a Host header, when
// present, names 127.0.0.1 or localhost (with or without a port), and there
// is no Origin header. Anything else is a web page (a cross-site request, or
// DNS rebinding) and gets 403.
bool is_local_request(const boost::beast::http::fields& headers);

// Answers one request by the route table. The query string and the body are
// never read.
Task<HttpReply> answer_request(std::shared_ptr<RouterState> state, boost::beast::http::verb method,
                               std::string target);

// Awaits an operation in a task of its own. The operation keeps running when
// the waiting side goes away, and a task that ends without a value (it was
// cancelled) gives the task-failure reply.
Task<json> run_in_task(std::shared_ptr<RouterState> state, Task<json> operation);

// {"error": "task failed: {description}", "ok": false}
json task_failure_reply(const std::string& description);

// Percent-decodes one path segment; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view segment);

}  // namespace tv
