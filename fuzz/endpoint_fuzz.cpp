// The control endpoint's request handling: the bytes a client sends on one
// connection in, the endpoint's answers out. Each request is read and
// answered by the code the server runs on its TCP connections (the size
// limits, the parser's refusals, the local-tool check, the route table, the
// operations of a Core); here the stream is an in-memory one, and the
// requests of one input follow each other as on a kept-alive connection.
//
// The Core is busy transcribing, so the dictation routes answer at once
// and change nothing; the history holds a few fixed entries, none with a
// recording on disk, so the history routes only read. Every input therefore
// meets the same state.
//
// Beside crashes, leaks and sanitizer reports, it stops on a broken promise
// of the answers:
// - every request that is answered gets exactly one answer, in order, that
//   is well-formed HTTP/1.x: a status line, headers, a body as long as its
//   Content-Length (none for HEAD), and nothing after the last answer;
// - the status is one the endpoint gives; refusals of the parser end the
//   connection;
// - 200 never goes to a request with an Origin header or a Host that is not
//   127.0.0.1 or localhost, and its body is a JSON object;
// - 403, 404, 405, 413 and 431 have an empty body; 405 carries the route's
//   Allow header, and nothing else does.
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "history/history.h"
#include "server/control_endpoint.h"
#include "server/exchange.h"
#include "settings/settings.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// A connection carries at most this many requests of one input.
constexpr size_t kRequestsPerInput = 8;

void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", promise);
  std::abort();
}

class NoWindows final : public tv::AppHandle {
 public:
  void emit_to(std::string_view, std::string_view, const tv::json&) override {}
  void emit_all(std::string_view, const tv::json&) override {}
};

tv::CoreServices quiet_services() {
  tv::CoreServices s;
  s.transcribe = [](fs::path, std::string, uint64_t) -> tv::Task<tv::Result<std::string>> {
    co_return tv::fail("no engine here");
  };
  s.deliver = [](std::string, bool paste, bool, bool) -> tv::Task<tv::Result<std::string>> {
    co_return std::string(paste ? "pasted" : "copied");
  };
  s.find_python = [] { return std::optional<fs::path>(); };
  s.model_is_cached = [](const std::string&) { return false; };
  s.now = [] { return tv::Clock::now(); };
  return s;
}

// A private HOME with the fixed history, removed at exit.
struct Home {
  fs::path dir;
  Home() {
    std::string name = (fs::temp_directory_path() / "tellanvoss-fuzz-XXXXXX").string();
    require(::mkdtemp(name.data()) != nullptr, "a private HOME can be made");
    dir = name;
    ::setenv("HOME", dir.c_str(), 1);
    std::vector<tv::Entry> entries;
    tv::Entry done = tv::new_entry(1700000000000);
    done.status = tv::EntryStatus::Done;
    done.text = "kept words";
    entries.push_back(done);
    tv::Entry failed = tv::new_entry(1700000000001);
    failed.status = tv::EntryStatus::Failed;
    failed.error = "microphone: no device";
    entries.push_back(failed);
    tv::Entry odd = tv::new_entry(1700000000002);
    odd.id = "x/\u00e9 y";
    odd.status = tv::EntryStatus::Done;
    odd.text = "odd id";
    entries.push_back(odd);
    require(tv::save_history(entries).ok(), "the fixed history can be written");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Endpoint {
  Home home;
  tv::Runtime runtime{1, 1};
  std::shared_ptr<tv::RouterState> router = std::make_shared<tv::RouterState>();
  Endpoint() {
    router->core = std::make_shared<tv::Core>(runtime, std::make_shared<NoWindows>(),
                                              tv::default_settings(), quiet_services());
    router->core->phase = tv::Phase::Busy;
  }
  ~Endpoint() {
    router.reset();
    runtime.stop();
  }
};

Endpoint& endpoint() {
  static Endpoint instance;
  return instance;
}

// What the endpoint was asked and what it answered.
struct Asked {
  bool parsed = false;  // false: the parser refused the request
  bool head = false;
  bool origin = false;
  std::vector<std::string> hosts;
};
struct Conversation {
  std::vector<Asked> asked;  // one per answer
  std::string answers;       // the bytes the client received
};

tv::Task<Conversation> converse(std::shared_ptr<tv::RouterState> router, std::string bytes) {
  const tv::EndpointLimits limits;
  const auto executor = co_await asio::this_coro::executor;
  beast::test::stream server(executor);
  beast::test::stream client(executor);
  server.connect(client);
  server.append(bytes);
  server.close_remote();  // the client has sent everything
  beast::flat_buffer buffer;
  Conversation out;
  for (size_t i = 0; i < kRequestsPerInput; ++i) {
    tv::RequestParser parser;
    auto reading = tv::read_request(server, buffer, parser, limits.header_bytes, limits.body_bytes);
    const beast::error_code read_error = co_await std::move(reading);
    auto answering = tv::answer_read_request(router, read_error, parser);
    const std::optional<tv::Response> response = co_await std::move(answering);
    if (!response) break;
    Asked asked;
    asked.parsed = !read_error;
    if (asked.parsed) {
      const auto& request = parser.get();
      asked.head = request.method() == http::verb::head;
      asked.origin = request.count(http::field::origin) > 0;
      const auto hosts = request.equal_range(http::field::host);
      for (auto it = hosts.first; it != hosts.second; ++it) asked.hosts.emplace_back(it->value());
    }
    out.asked.push_back(std::move(asked));
    auto writing = http::async_write(server, *response, asio::as_tuple(asio::use_awaitable));
    auto [write_error, written] = co_await std::move(writing);
    (void)written;
    require(!write_error, "an answer can be written");
    if (!response->keep_alive()) break;
  }
  out.answers = std::string(client.str());
  co_return out;
}

bool is_local_host_value(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view name : {"127.0.0.1", "localhost"}) {
    if (lower.rfind(name, 0) != 0) continue;
    const std::string_view rest = std::string_view(lower).substr(name.size());
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    for (const char c : rest.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

void check_answer(const Asked& asked, const http::response<http::string_body>& answer) {
  const unsigned status = answer.result_int();
  require(answer.version() == 10 || answer.version() == 11, "answers speak HTTP/1.0 or 1.1");
  if (!asked.parsed) {
    require(status == 400 || status == 413 || status == 431, "a refused request gets 400/413/431");
    require(!answer.keep_alive(), "a refused request ends the connection");
  } else {
    require(status == 200 || status == 403 || status == 404 || status == 405 || status == 400,
            "a request gets 200, 400, 403, 404 or 405");
  }
  if (status == 200) {
    require(!asked.origin, "no 200 to a request with an Origin header");
    for (const auto& host : asked.hosts) {
      require(is_local_host_value(host), "no 200 to a request for another host");
    }
    require(answer[http::field::content_type] == "application/json", "200 answers are JSON");
    if (!asked.head) {
      auto body = tv::parse_json_strict(answer.body());
      require(body.ok() && body->is_object(), "a 200 body is a JSON object");
    }
  }
  if (status != 200 && status != 400) {
    require(answer.body().empty(), "the endpoint's own refusals have an empty body");
  }
  const auto allow = answer[http::field::allow];
  if (status == 405) {
    require(allow == "POST" || allow == "GET,HEAD", "405 names the route's methods");
  } else {
    require(answer.count(http::field::allow) == 0, "only 405 has an Allow header");
  }
  if (asked.head) require(answer.body().empty(), "HEAD answers have no body");
}

void check_conversation(const Conversation& talk) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(talk.answers.size()), asio::buffer(talk.answers)));
  for (const Asked& asked : talk.asked) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(asked.head);
    beast::error_code ec;
    while (!ec && !parser.is_done()) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (used == 0 && !ec && !parser.is_done()) {
        // Only a body that runs to the end of the data needs this.
        parser.put_eof(ec);
        break;
      }
    }
    require(!ec && parser.is_done(), "every answer is well-formed HTTP");
    check_answer(asked, parser.get());
  }
  require(buffer.size() == 0, "nothing follows the last answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Endpoint& e = endpoint();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const Conversation talk = tv::run_to_completion(e.runtime, converse(e.router, std::move(bytes)));
  // To see what a reproducer gets: TELLANVOSS_FUZZ_SHOW=1 endpoint_fuzz <file>
  if (std::getenv("TELLANVOSS_FUZZ_SHOW") != nullptr) {
    std::fwrite(talk.answers.data(), 1, talk.answers.size(), stderr);
    std::fputc('\n', stderr);
  }
  check_conversation(talk);
  return 0;
}
