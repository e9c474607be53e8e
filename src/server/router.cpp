#include "server/router.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <exception>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "core/history_actions.h"
#include "history/history.h"

namespace tv {
namespace http = boost::beast::http;

namespace {

using StatePtr = std::shared_ptr<RouterState>;
using Handler = Task<json> (*)(StatePtr state, std::string id);

// The POST routes hand their operation to run_in_task; the GET routes do
// their work in the connection's task.

Task<json> handle_toggle(StatePtr state, std::string) {
  return run_in_task(state, toggle(state->core));
}

Task<json> handle_start(StatePtr state, std::string) {
  return run_in_task(state, start_recording(state->core));
}

Task<json> handle_stop(StatePtr state, std::string) {
  return run_in_task(state, stop_and_transcribe(state->core));
}

Task<json> handle_status(StatePtr state, std::string) { co_return build_status(*state->core); }

Task<json> handle_history_list(StatePtr, std::string) {
  // Value objects: the keys come out sorted, unlike the record order of
  // history.json.
  json entries = json::array();
  for (const Entry& entry : list_entries_with_audio_flag()) {
    entries.push_back(json(entry_to_json(entry)));
  }
  co_return json{{"entries", std::move(entries)}};
}

Task<json> handle_history_retry(StatePtr state, std::string id) {
  return run_in_task(state, retry_entry(state->core, std::move(id)));
}

// Copy only: the text goes to the clipboard, no paste keys are sent.
Task<json> handle_history_copy(StatePtr state, std::string id) {
  return run_in_task(state, deliver_history_entry(state->core, std::move(id), false));
}

struct Route {
  std::string_view path;  // ":id" stands for one non-empty segment
  http::verb method;
  Handler handler;
};

constexpr std::string_view kIdSegment = ":id";

const Route kRoutes[] = {
    {"/toggle", http::verb::post, handle_toggle},
    {"/start", http::verb::post, handle_start},
    {"/stop", http::verb::post, handle_stop},
    {"/status", http::verb::get, handle_status},
    {"/history", http::verb::get, handle_history_list},
    {"/history/:id/retry", http::verb::post, handle_history_retry},
    {"/history/:id/copy", http::verb::post, handle_history_copy},
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The raw `id` segment when the path matches the route's shape.
std::optional<std::string_view> match_path(std::string_view pattern, std::string_view path) {
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  if (want.size() != have.size()) return std::nullopt;
  std::string_view id;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kIdSegment) {
      if (have[i].empty()) return std::nullopt;
      id = have[i];
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return id;
}

HttpReply bare(unsigned status) { return HttpReply{status, "", "", ""}; }

HttpReply plain_text(unsigned status, std::string text) {
  return HttpReply{status, "text/plain; charset=utf-8", "", std::move(text)};
}

bool is_local_host(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    for (const char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    host = host.substr(0, colon);
  }
  if (host == "127.0.0.1") return true;
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() != kLocalhost.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != kLocalhost[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The runtime's account of a task that ended without a value.
std::string describe_task_end(const std::exception_ptr& error, uint64_t number) {
  const std::string task = "task " + std::to_string(number);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return task + " was cancelled";
    return task + ": " + e.what();
  } catch (const std::exception& e) {
    return task + ": " + e.what();
  } catch (...) {
    return task + " ended without a value";
  }
}

}  // namespace

bool is_local_request(const http::fields& headers) {
  if (headers.count(http::field::origin) > 0) return false;
  const auto hosts = headers.equal_range(http::field::host);
  size_t count = 0;
  for (auto it = hosts.first; it != hosts.second; ++it) {
    if (++count > 1 || !is_local_host(it->value())) return false;
  }
  return true;
}

std::string percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    const int high = i + 2 < segment.size() ? hex_value(segment[i + 1]) : -1;
    const int low = i + 2 < segment.size() ? hex_value(segment[i + 2]) : -1;
    if (segment[i] != '%' || high < 0 || low < 0) {
      out.push_back(segment[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

Task<HttpReply> answer_request(StatePtr state, http::verb method, std::string target) {
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  const Route* route = nullptr;
  std::string_view raw_id;
  for (const Route& candidate : kRoutes) {
    if (auto id = match_path(candidate.path, path)) {
      route = &candidate;
      raw_id = *id;
      break;
    }
  }
  if (route == nullptr) co_return bare(404);
  const bool get_route = route->method == http::verb::get;
  const bool allowed = method == route->method || (get_route && method == http::verb::head);
  if (!allowed) {
    HttpReply reply = bare(405);
    reply.allow = get_route ? "GET,HEAD" : "POST";
    co_return reply;
  }
  std::string id;
  if (!raw_id.empty()) {
    id = percent_decode(raw_id);
    if (!is_valid_utf8(id)) co_return plain_text(400, "the entry id is not valid UTF-8");
  }
  auto work = route->handler(state, std::move(id));
  const json value = co_await std::move(work);
  co_return HttpReply{200, "application/json", "", dump_json(value)};
}

json task_failure_reply(const std::string& description) {
  return json{{"error", "task failed: " + description}, {"ok", false}};
}

Task<json> run_in_task(StatePtr state, Task<json> operation) {
  const uint64_t number = ++state->task_numbers;
  // An unconnected cancellation slot: nothing on the waiting side (a closed
  // connection, a timed-out read) can cancel the operation.
  auto token = boost::asio::bind_cancellation_slot(
      boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable));
  auto spawned = boost::asio::co_spawn(state->core->runtime.executor(), std::move(operation),
                                       std::move(token));
  auto [error, value] = co_await std::move(spawned);
  if (!error) co_return value;
  co_return task_failure_reply(describe_task_end(error, number));
}

}  // namespace tv
