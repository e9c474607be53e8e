// The control endpoint's routes, driven by the real curl.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/error.hpp>
#include <future>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"
#include "core/history_actions.h"
#include "history/history.h"
#include "lib/hotkey.h"
#include "server/router.h"
#include "support/endpoint_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EndpointTest;
using test::HttpAnswer;

// The line must sit between two CRLFs, so "Allow: POST" does not match a header "Allow:
// POST,HEAD". The name's case counts too.
bool has_header(const std::string& headers, const std::string& line) {
  return headers.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Used to check that a header is absent: names are case-insensitive, so a search in one case alone
// could miss it. The cast matters because std::tolower is undefined for negative char values,
// which non-ASCII bytes may be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The phase changes on the runtime's threads while a test runs, so it is read under the core's own
// lock. The result is a snapshot and may be out of date once the lock is released.
Phase phase_of(Core& core) {
  std::lock_guard<std::mutex> hold(core.phase_lock);
  return core.phase;
}

TEST_F(EndpointTest, DictationRoutesAnswerWithTheCoreReplies) {
  HttpAnswer started = curl("-X POST", "/toggle");
  EXPECT_EQ(started.status, 200);
  EXPECT_TRUE(has_header(started.headers, "Content-Type: application/json")) << started.headers;
  EXPECT_EQ(started.body, R"({"ok":true,"phase":"recording"})");

  // A body and a query string are ignored.
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    fakes.transcript = std::string("Grüße aus Köln.");
  }
  // This toggle stops because the core is recording; the "mode=stop" in the query plays no part.
  HttpAnswer stopped =
      curl("-X POST -H 'Content-Type: application/json' -d '{\"x\":1}'", "/toggle?mode=stop");
  EXPECT_EQ(stopped.status, 200);
  // Compact, sorted, non-ASCII as it is.
  const json reply = json::parse(stopped.body);
  // Parsing and dumping again gives the same bytes only if the body was already in dump_json's
  // form. That alone would also pass if dump_json escaped non-ASCII, hence the search for the raw
  // words below.
  EXPECT_EQ(stopped.body, dump_json(reply));
  EXPECT_NE(stopped.body.find("\"text\":\"Grüße aus Köln.\""), std::string::npos);
  const json done = {{"delivered", "pasted"},
                     {"phase", "done"},
                     {"seconds", reply["state"]["seconds"]},
                     {"text", "Grüße aus Köln."}};
  // The seconds depend on timing, so they are taken from the reply itself. Comparing the whole
  // object also catches a key too many.
  EXPECT_EQ(reply, (json{{"ok", true}, {"state", done}, {"text", "Grüße aus Köln."}}));

  EXPECT_EQ(curl("-X POST", "/start").body, R"({"ok":true,"phase":"recording"})");
  EXPECT_EQ(curl("-X POST", "/start").body, R"({"error":"not idle","ok":false})");
  HttpAnswer stop = curl("-X POST", "/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(json::parse(stop.body)["ok"], true);
  // An operation's refusal is still status 200.
  HttpAnswer refused = curl("-X POST", "/stop");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"error":"not recording","ok":false})");
}

TEST_F(EndpointTest, TheGnomeKeybindingsCommandToggles) {
  // The command as the keybinding stores it, run the way GNOME runs it
  // (split into words, no shell).
  test::set_env("GSETTINGS_BACKEND", "keyfile");
  test::set_env("XDG_CURRENT_DESKTOP", "GNOME");
  // A task through the runtime after the change: its threads, which start
  // the recorder, see the environment as it is now.
  auto nothing = []() -> Task<json> { co_return json(); };
  (void)run(nothing());
  Settings settings = default_settings();
  // The stored command has to name the port this endpoint listens on, not the one in the default
  // settings.
  settings.port = port;
  ASSERT_TRUE(bind_gnome_hotkey(settings).ok());
  Result<std::string> stored = run_gsettings(
      {"get", std::string(kMediaKeysSchema) + ".custom-keybinding:" + kKeybindingPath, "command"});
  ASSERT_TRUE(stored.ok()) << stored.error();
  // gsettings prints a string value in quotes, which are removed here to get the command itself.
  // GLib allocates the result and returns null for bad quoting, so it is checked before use.
  std::unique_ptr<gchar, decltype(&g_free)> command(g_shell_unquote(stored->c_str(), nullptr),
                                                    &g_free);
  ASSERT_NE(command, nullptr) << *stored;
  gint argc = 0;
  gchar** raw_argv = nullptr;
  // Splits by the shell's quoting rules but expands nothing and knows no pipes or redirections, so
  // a command that needed a shell would not work here. Only on success does raw_argv own an array
  // to free.
  ASSERT_TRUE(g_shell_parse_argv(command.get(), &argc, &raw_argv, nullptr)) << command.get();
  std::unique_ptr<gchar*, decltype(&g_strfreev)> argv(raw_argv, &g_strfreev);
  const fs::path output = root() / "keybinding.out";
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions options;
  options.stdout_fd = out.get();
  // The range ends at argc and so leaves out the null pointer that closes the array; a std::string
  // cannot be built from it.
  Result<ChildProcess> child =
      spawn_process(std::vector<std::string>(argv.get(), argv.get() + argc), options);
  ASSERT_TRUE(child.ok()) << child.error();
  // The output file is complete only once the child has ended, so the wait comes before the file
  // is read.
  Result<int> ended = child->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_EQ(test::slurp(output), R"({"ok":true,"phase":"recording"})");
  EXPECT_EQ(phase_of(*core), Phase::Recording);
}

TEST_F(EndpointTest, StatusAndHistoryReadTheCoreDirectly) {
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    fakes.python = "/opt/py/bin/python";
  }
  HttpAnswer status = curl("", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, dump_json(build_status(*core)));
  EXPECT_NE(status.body.find(R"("python":"/opt/py/bin/python")"), std::string::npos);

  // HEAD: the GET reply's headers without the body.
  const std::string head = exchange_raw(
      "HEAD /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n");
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(status.body.size()) + "\r\n"),
            std::string::npos)
      << head;
  // The first blank line must also be the end of the reply: its position plus its 4 bytes equals
  // the size only when no body follows.
  EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << head;

  EXPECT_EQ(curl("", "/history").body, R"({"entries":[]})");

  Entry plain = new_entry(1700000000000);
  plain.status = EntryStatus::Done;
  plain.seconds = 3;
  plain.text = "one";
  plain.audio.reset();
  // This entry keeps its audio name, but no such file is written, so the reply has "audio"
  // together with "hasAudio":false. The entry above has no name at all, and its "audio" key is
  // left out.
  Entry full = new_entry(1700000000001);
  full.status = EntryStatus::Failed;
  full.error = "transcriber timed out";
  full.delivered = "copied";
  // Saved oldest first, while the reply lists the newest first. Unset optional fields are left
  // out, but an empty text is still written.
  ASSERT_TRUE(save_history({plain, full}).ok());
  EXPECT_EQ(curl("", "/history").body,
            R"({"entries":[{"atMs":1700000000001,"audio":"1700000000001.wav","delivered":"copied",)"
            R"("error":"transcriber timed out","hasAudio":false,"id":"1700000000001","seconds":0,)"
            R"("status":"failed","text":""},)"
            R"({"atMs":1700000000000,"hasAudio":false,"id":"1700000000000","seconds":3,)"
            R"("status":"done","text":"one"}]})");
}

// GET /history reads the file on a runtime worker: one that would never
// finish reading (a FIFO with no writer, a link to /dev/zero) must not hold
// the workers, and the endpoint answers every route on.
TEST_F(EndpointTest, HistoryThatCannotBeReadAnswersEmptyAndHoldsNoWorker) {
  const fs::path file = home() / ".local/share/tellanvoss/history.json";
  fs::create_directories(file.parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    // The second round has to replace the FIFO of the first. Removing a link takes away the link,
    // not what it points to.
    fs::remove(file);
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    std::vector<std::future<test::CommandResult>> readers;
    for (int i = 0; i < 8; ++i) {
      // The async policy gives each request its own thread, so the eight overlap; the default
      // policy could put them off until get() and run them one by one. With -m 3, curl exits with
      // an error if no answer comes within 3 s.
      readers.push_back(std::async(std::launch::async, [&] {
        return test::run_command("curl -s --noproxy '*' -m 3 '" + url("/history") + "'");
      }));
    }
    for (auto& reader : readers) {
      const test::CommandResult answer = reader.get();
      EXPECT_EQ(answer.exit_code, 0);
      EXPECT_EQ(answer.output, R"({"entries":[]})");
    }
    EXPECT_EQ(curl("-m 2", "/status").status, 200);
  }
}

TEST_F(EndpointTest, RouterAnswersUnknownPathsAndWrongMethodsItself) {
  struct Case {
    const char* args;
    const char* path;
    int status;
    const char* allow;  // nullptr: no Allow header
  };
  // A known path with the wrong method gets 405 and the methods it takes. A trailing slash, an
  // empty id, an extra segment or another letter case makes the path unknown, which is 404
  // whatever the method.
  const Case cases[] = {
      {"", "/toggle", 405, "POST"},
      {"-X DELETE", "/history/1/retry", 405, "POST"},
      {"-X PATCH", "/history/1/copy", 405, "POST"},
      {"-X POST", "/status", 405, "GET,HEAD"},
      {"-X PUT", "/history", 405, "GET,HEAD"},
      {"-X POST", "/toggle/", 404, nullptr},
      {"", "/history/", 404, nullptr},
      {"-X POST", "/history//retry", 404, nullptr},
      {"-X POST", "/history/1/2/retry", 404, nullptr},
      {"-X POST", "/Toggle", 404, nullptr},
      {"", "/", 404, nullptr},
      {"-X POST", "/history/1/paste", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.path);
    HttpAnswer answer = curl(c.args, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.empty());
    if (c.allow != nullptr) {
      EXPECT_TRUE(has_header(answer.headers, std::string("Allow: ") + c.allow)) << answer.headers;
    } else {
      EXPECT_EQ(lower(answer.headers).find("allow:"), std::string::npos);
    }
  }
  EXPECT_EQ(phase_of(*core), Phase::Idle);
}

TEST_F(EndpointTest, HistoryIdsArePercentDecodedAndCheckedBeforeTheOperation) {
  Entry entry = new_entry(1700000000000);
  entry.status = EntryStatus::Done;
  entry.text = "kept words";
  ASSERT_TRUE(save_history({entry}).ok());

  // "%31" is "1": the decoded id reaches the operation. Copy never pastes.
  HttpAnswer copied = curl("-X POST", "/history/%31700000000000/copy");
  // "pasted" is what the fakes' delivery answers, passed on as it is. That copying asked for no
  // paste shows in the recorded delivery's flag below.
  EXPECT_EQ(copied.body, R"({"delivered":"pasted","ok":true})");
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    ASSERT_EQ(fakes.deliveries.size(), 1u);
    EXPECT_EQ(fakes.deliveries[0].text, "kept words");
    EXPECT_FALSE(fakes.deliveries[0].paste);
  }

  // %2F stays inside the one segment.
  HttpAnswer slash = curl("-X POST", "/history/17%2F00/retry");
  // The path is split before the id is decoded: the id becomes "17/00" and the operation looks it
  // up. Decoding first would give one segment more and the router's 404.
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(slash.body, R"({"error":"no such history entry","ok":false})");
  EXPECT_EQ(curl("-X POST", "/history/404/retry").body,
            R"({"error":"no such history entry","ok":false})");
  // A "%" without two hex digits after it is an ordinary character of the
  // id: the operation is asked, and knows no such entry.
  for (const char* path : {"/history/%zz/retry", "/history/12%4/copy", "/history/%/copy",
                           "/history/%31700000000000%/copy"}) {
    // The last path decodes to "1700000000000%": the stray "%" is kept, so it does not match the
    // saved entry.
    SCOPED_TRACE(path);
    HttpAnswer answer = curl("-X POST", path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"error":"no such history entry","ok":false})");
  }
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  // Hex digits count in either case: 2f is "/" and 41 is "A".
  EXPECT_EQ(percent_decode("a%2fb%41"), "a/bA");

  // FF never occurs in UTF-8, and C3 opens a two-byte character whose second byte is absent. Such
  // an id is refused with 400, unlike an unknown id, which the operation refuses with status 200.
  for (const char* path : {"/history/%FF%FE/copy", "/history/%C3/retry"}) {
    SCOPED_TRACE(path);
    HttpAnswer answer = curl("-X POST", path);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(has_header(answer.headers, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_EQ(answer.body, "the entry id is not valid UTF-8");
  }
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    EXPECT_EQ(fakes.deliveries.size(), 1u);
  }
  EXPECT_EQ(get_history_entry("1700000000000")->status, EntryStatus::Done);
}

TEST_F(EndpointTest, OnlyLocalToolsGetThrough) {
  struct Case {
    const char* headers;
    int status;
  };
  const Case cases[] = {
      {"-H 'Host: evil.example'", 403},
      {"-H 'Host: evil.example:PORT'", 403},
      {"-H 'Host: 127.0.0.1.evil.example'", 403},
      {"-H 'Host: localhost.'", 403},
      {"-H 'Host: 127.0.0.1:x'", 403},
      {"-H 'Origin: http://127.0.0.1:PORT'", 403},
      {"-H 'Origin: null'", 403},
      {"-H 'Host: localhost' -H 'Origin: https://evil.example'", 403},
      {"", 200},
      {"-H 'Host: localhost'", 200},
      {"-H 'Host: LocalHost:PORT'", 200},
      {"-H 'Host: 127.0.0.1'", 200},
      {"-H 'Host:'", 200},  // curl then sends no Host header
  };
  for (const auto& c : cases) {
    std::string headers = c.headers;
    // The port is known only at run time, so the table holds a placeholder. One replacement is
    // enough, as no row has it twice.
    if (const size_t at = headers.find("PORT"); at != std::string::npos) {
      headers.replace(at, 4, std::to_string(port));
    }
    SCOPED_TRACE(headers);
    for (const char* request : {"-X POST", ""}) {
      const char* path = *request ? "/toggle" : "/history";
      HttpAnswer answer = curl(std::string(request) + " " + headers, path);
      EXPECT_EQ(answer.status, c.status);
      if (c.status == 403) {
        EXPECT_TRUE(answer.body.empty());
      }
      EXPECT_EQ(lower(answer.headers).find("access-control-"), std::string::npos);
    }
    // A refused toggle never reached the core; an allowed one is undone.
    if (c.status == 200) {
      EXPECT_EQ(phase_of(*core), Phase::Recording);
      // Without this stop, the next allowed row's toggle would end the recording instead of
      // starting one.
      EXPECT_EQ(json::parse(curl("-X POST", "/stop").body)["ok"], true);
    }
    EXPECT_NE(phase_of(*core), Phase::Recording);
  }
}

TEST_F(EndpointTest, ASecondEndpointOnTheSamePortFailsAndTheFirstServesOn) {
  testing::internal::CaptureStderr();
  // This returns only because the bind fails; an endpoint that got the port would go on serving
  // and the test would hang.
  run_to_completion(*rt, serve_control_endpoint(core, port));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "[tellanvoss] control endpoint failed: bind 127.0.0.1:" + std::to_string(port) +
                        ": Address already in use (os error 98)\n");
  EXPECT_EQ(curl("", "/status").status, 200);
  EXPECT_EQ(curl("-X POST", "/toggle").body, R"({"ok":true,"phase":"recording"})");
}

TEST(ControlEndpointStart, LogsTheAddressItServesOn) {
  test::StandInServices fakes;
  Runtime rt(2, 2);
  CorePtr core =
      make_core(rt, std::make_shared<test::RecordingApp>(), default_settings(), fakes.services());
  // A free port, found by binding and letting go of it.
  Result<ControlListener> probe = bind_control_endpoint(rt.executor(), 0);
  ASSERT_TRUE(probe.ok());
  const uint16_t port = probe->port;
  // The port must be free again before the endpoint binds it; only the number is kept.
  probe->acceptor.close();
  // The capture starts before the task does, since the line is written from a runtime thread and
  // could otherwise be missed.
  testing::internal::CaptureStderr();
  spawn_detached(rt, serve_control_endpoint(core, port));
  // The line is written before the first connection is accepted.
  test::CommandResult status;
  // Until the endpoint listens, curl is refused at once, so the request is repeated up to 100
  // times with 20 ms between tries. The loop relies on a fresh CommandResult having a non-zero
  // exit code.
  for (int i = 0; i < 100 && status.exit_code != 0; ++i) {
    status = test::run_command(
        "curl -s --noproxy '*' -m 5 http://127.0.0.1:" + std::to_string(port) + "/status");
    if (status.exit_code != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tellanvoss] control endpoint on http://127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_EQ(status.exit_code, 0);
  // The status gives the port from the core's settings, not the one the endpoint was started on.
  EXPECT_EQ(json::parse(status.output)["port"], 7423);
  rt.stop();
}

TEST_F(EndpointTest, ADictationGoesOnWhenTheClientGivesUp) {
  ASSERT_EQ(curl("-X POST", "/start").status, 200);
  std::string id;
  {
    std::lock_guard<std::mutex> hold(core->current_lock);
    // The id is read while the recording runs, because the reply to the stop will never reach the
    // client.
    id = *core->current_recording;
  }
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    fakes.transcribe_delay = 1500ms;
    fakes.transcript = std::string("said while curl was gone");
  }
  // curl gives up after 0.3 s, long before the transcription ends.
  HttpAnswer gone = curl("-m 0.3 -X POST", "/stop");
  // 28 is curl's exit code for a timeout.
  EXPECT_EQ(gone.curl_exit, 28);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && phase_of(*core) != Phase::Idle) {
    std::this_thread::sleep_for(20ms);
  }
  // Three events are due: recording, busy and done. Waiting for them as well as for the idle phase
  // makes sure the last one has arrived before the payloads are read.
  ASSERT_TRUE(app->wait_for(3, 5s));
  const Entry entry = *get_history_entry(id);
  EXPECT_EQ(entry.status, EntryStatus::Done);
  EXPECT_EQ(entry.text, "said while curl was gone");
  EXPECT_EQ(entry.delivered, "pasted");
  {
    std::lock_guard<std::mutex> hold(fakes.lock);
    ASSERT_EQ(fakes.deliveries.size(), 1u);
    EXPECT_EQ(fakes.deliveries[0].text, "said while curl was gone");
  }
  const auto states = app->payloads("tv-state");
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[2]["phase"], "done");
  EXPECT_EQ(states[2]["text"], "said while curl was gone");
}

TEST_F(EndpointTest, ListenerAndConnectionsAreCloseOnExec) {
  // A connection left over from the set-up would be counted among the server's sockets below.
  ASSERT_TRUE(wait_for_no_connections());
  const int client = connect_raw();
  ASSERT_GE(client, 0);
  std::vector<int> fds;
  // connect returns once the kernel has completed the handshake, which can be before the endpoint
  // accepts. So the test polls, for about 2 s at most, until both the listener and the accepted
  // socket show up.
  for (int i = 0; i < 200 && fds.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    fds = server_sockets();
  }
  EXPECT_EQ(fds.size(), 2u);
  for (const int fd : fds) {
    SCOPED_TRACE(fd);
    // Without this flag, a program the core starts, such as the recorder, would inherit the
    // sockets and could keep the port taken after the endpoint has gone.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  ::close(client);
}

TEST_F(EndpointTest, ACancelledOperationGivesTheTaskFailureReply) {
  // A fresh state numbers its tasks from the start, which is why the reply below names task 1.
  auto state = std::make_shared<RouterState>();
  state->core = core;
  auto cancelled = []() -> Task<json> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    // Never reached, but it makes the lambda a coroutine: the exception is then raised inside the
    // task that run_in_task awaits, not by the call that creates it.
    co_return json();
  };
  const json reply = run(run_in_task(state, cancelled()));
  EXPECT_EQ(dump_json(reply), R"({"error":"task failed: task 1 was cancelled","ok":false})");
  EXPECT_EQ(dump_json(task_failure_reply("task 9 was cancelled")),
            R"({"error":"task failed: task 9 was cancelled","ok":false})");
}

}  // namespace
}  // namespace tv
