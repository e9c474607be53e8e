#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "support/services.h"
#include "support/test_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

TEST(OsError, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(StrictJson, RejectsWhatTheLibraryWouldAccept) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t\r\n[1, 2]\n ", true},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} {}", false},           // a second value
      {"{},", false},
      {"{} // note", false},
      {"/* c */ {}", false},
      {"", false},
      {"   ", false},
      {"{\"a\": 1,}", false},
      {"\f{}", false},  // form feed is not JSON whitespace
      // A raw NUL: the library would stop reading there.
      {"{\"port\":8080}\0garbage"s, false},
      {"[]\0"s, false},
      {"\0"s, false},
      {"[\"a\0b\"]"s, false},
      {R"(["a\u0000b"])", true},  // an escaped one is a character like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << testing::PrintToString(c.text);
  }
}

TEST(StrictJson, IntegersAndFloatsStayApart) {
  auto j =
      parse_json_strict(R"({"a": 24, "b": 24.0, "c": 2.4e1, "d": -3, "e": 18446744073709551615})");
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE((*j)["a"].is_number_unsigned());
  EXPECT_TRUE((*j)["b"].is_number_float());
  EXPECT_TRUE((*j)["c"].is_number_float());
  EXPECT_TRUE((*j)["d"].is_number_integer());
  EXPECT_EQ((*j)["e"].get<uint64_t>(), UINT64_MAX);
}

TEST(StrictJson, RepeatedKeyIsMarkedForTheRecordReader) {
  auto j = parse_json_strict(R"({"port": 1, "port": 2, "other": 1, "other": 2})");
  ASSERT_TRUE(j.ok());
  auto r = RecordReader::open(*j, "struct X", {"port"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `port`");
  // A repeated key the record does not know is skipped like any other member.
  auto skip = RecordReader::open(*j, "struct X", {"name"});
  EXPECT_TRUE(skip.ok());
}

TEST(StrictJson, RepeatedKeysWithNestedValuesAreReadAndDropped) {
  struct Case {
    const char* text;
    const char* fields;  // the record's one field
    const char* result;  // the field's value, or the reader's error
  } cases[] = {
      {R"({"":0,"":{"":3}})", "port", "absent"},
      {R"({"x":1,"x":[1,{"y":[2,{"x":3}]}],"x":{"z":[]},"port":5})", "port", "5"},
      {R"({"x":[[[]]],"x":[[[]]],"port":[1,{"a":2}]})", "port", "[1,{\"a\":2}]"},
      {R"({"outer":{"x":1,"x":{"deep":[1]},"port":1},"port":2})", "port", "2"},
      // A repeated field stays an error, whatever its later value.
      {R"({"port":1,"port":{"a":[1]}})", "port", "duplicate field `port`"},
      {R"({"port":[1],"port":[2]})", "port", "duplicate field `port`"},
  };
  for (const auto& c : cases) {
    auto j = parse_json_strict(c.text);
    ASSERT_TRUE(j.ok()) << c.text << ": " << j.error();
    auto r = RecordReader::open(*j, "struct X", {c.fields});
    std::string got;
    if (!r.ok()) {
      got = r.error();
    } else {
      got = r->get(0) == nullptr ? "absent" : dump_json(*r->get(0));
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

class WholeFileTest : public test::IsolatedTest {};

TEST_F(WholeFileTest, ReadsRegularFilesUpToTheBoundOnly) {
  const fs::path at_bound = root() / "at-bound";
  test::spit(at_bound, "x");
  fs::resize_file(at_bound, kReadLimitBytes);
  auto whole = read_whole_file(at_bound);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), kReadLimitBytes);
  fs::resize_file(at_bound, kReadLimitBytes + 1);
  EXPECT_EQ(read_whole_file(at_bound).error(), "larger than 64 MiB");
  // A file that says it is empty but goes on (as /proc files do) is cut off
  // once it passes the bound.
  EXPECT_EQ(read_whole_file("/proc/self/maps", 16).error(), "larger than 16 bytes");

  const fs::path good = root() / "good";
  test::spit(good, "text");
  fs::create_symlink(good, root() / "link");
  EXPECT_EQ(*read_whole_file(root() / "link"), "text");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(root() / "fifo").error(), "not a regular file");
  EXPECT_EQ(read_whole_file("/dev/zero").error(), "not a regular file");
  EXPECT_EQ(read_whole_file(root()).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_whole_file(root() / "none").error(), "No such file or directory (os error 2)");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  json j = {{"t", std::string("a\xFF"
                              "b")}};
  EXPECT_EQ(dump_json(j),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\"}");
  ordered_json o;
  o["z"] = "\"\\\n\x01/é";
  o["a"] = 1;
  EXPECT_EQ(dump_json(o), "{\"z\":\"\\\"\\\\\\n\\u0001/é\",\"a\":1}");
}

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain é €"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  EXPECT_EQ(to_valid_utf8("a\xE2\x82"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_valid_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

class Spawn : public test::IsolatedTest {
 protected:
  // Until the started process runs `argv` (it may still be the program that
  // starts it).
  static bool wait_for_command_line(pid_t pid, const std::vector<std::string>& argv) {
    std::string expected;
    for (const auto& arg : argv) expected += arg + '\0';
    return test::wait_until(
        [&] { return test::slurp("/proc/" + std::to_string(pid) + "/cmdline") == expected; },
        std::chrono::seconds(5));
  }
};

TEST_F(Spawn, MissingProgramIsEnoentNotExit127) {
  auto child = spawn_process({"tellanvoss-no-such-program"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST_F(Spawn, ChildGetsNullStreamsNoInheritedFdsAndDefaultSignals) {
  const auto out = root() / "report";
  standin("report", "{ ls /proc/self/fd; grep SigIgn /proc/self/status; cat; } > \"$1\" 2>&1");
  signal(SIGPIPE, SIG_IGN);
  auto child = spawn_process({"report", out.string()});
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  signal(SIGPIPE, SIG_DFL);
  const std::string report = test::slurp(out);
  // 0, 1 and 2 and the descriptors of ls itself; nothing of ours leaks.
  EXPECT_EQ(report.find("\n4\n"), std::string::npos) << report;
  // SIGPIPE (signal 13) is ignored by us but must not be by the child.
  const auto at = report.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << report;
  const unsigned long long ignored = std::stoull(report.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << report;
}

TEST_F(Spawn, AReapedChildKeepsItsExitStatusWhenMoved) {
  auto child = spawn_process({"sh", "-c", "exit 3"});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->wait().ok());
  ChildProcess moved(std::move(*child));
  auto status = moved.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  ChildProcess assigned;
  assigned = std::move(moved);
  EXPECT_EQ(WEXITSTATUS(*assigned.wait()), 3);
}

}  // namespace
}  // namespace tv

#include <atomic>
#include <thread>

#include "common/runtime.h"

namespace tv {
namespace {

Task<int> add_on_blocking_pool(Runtime& rt, int a, int b, std::thread::id* blocking_thread) {
  co_return co_await run_blocking(rt, [=] {
    *blocking_thread = std::this_thread::get_id();
    return a + b;
  });
}

TEST(RuntimeTest, BlockingWorkRunsOffTheTaskPoolAndResultsComeBack) {
  Runtime rt(2, 2);
  std::thread::id blocking_thread;
  EXPECT_EQ(run_to_completion(rt, add_on_blocking_pool(rt, 2, 3, &blocking_thread)), 5);
  EXPECT_NE(blocking_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tv

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/async_wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Awaits a wait and notes how it ended: "value", "nothing" (its own limit
// passed) or "cancelled" (it threw the cancellation, which goes on).
template <class T>
Task<int> note_end(Task<std::optional<T>> wait, std::string* seen) {
  try {
    auto value = co_await std::move(wait);
    *seen = value ? "value" : "nothing";
  } catch (const boost::system::system_error& e) {
    *seen = e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what();
    throw;
  }
  co_return 0;
}

Task<std::optional<int>> plain_wait(std::shared_ptr<Oneshot<int>> shot) {
  co_return co_await shot->wait();
}

Task<std::optional<int>> bounded_wait(std::shared_ptr<Oneshot<int>> shot,
                                      std::chrono::milliseconds limit) {
  co_return co_await shot->wait_for(limit);
}

Task<int> never_ends(std::shared_ptr<Oneshot<int>> shot) { co_return co_await shot->wait(); }

Task<std::optional<int>> limited_forever(std::shared_ptr<Oneshot<int>> shot) {
  auto inner = never_ends(std::move(shot));
  co_return co_await with_timeout(std::move(inner), std::chrono::milliseconds(10s));
}

Task<std::optional<int>> paused() {
  co_await pause_for(10s);
  co_return 1;
}

// A wait cut off from outside throws the cancellation on; a wait whose own
// limit passes gives nothing. The two must never be confused: callers treat
// "nothing" as a failure of what they waited for.
TEST(AsyncWaitTest, CutOffFromOutsideThrowsButAnOwnLimitGivesNothing) {
  Runtime rt(2, 1);
  struct Case {
    const char* name;
    std::function<Task<std::optional<int>>(std::shared_ptr<Oneshot<int>>)> wait;
    std::chrono::milliseconds outer;
    const char* seen;
  } cases[] = {
      {"wait, cut off", [](auto s) { return plain_wait(s); }, 50ms, "cancelled"},
      {"wait_for, cut off", [](auto s) { return bounded_wait(s, 10s); }, 50ms, "cancelled"},
      {"wait_for, own limit", [](auto s) { return bounded_wait(s, 20ms); }, 5s, "nothing"},
      {"with_timeout, cut off", [](auto s) { return limited_forever(s); }, 50ms, "cancelled"},
      {"pause_for, cut off", [](auto) { return paused(); }, 50ms, "cancelled"},
  };
  for (const auto& c : cases) {
    auto shot = std::make_shared<Oneshot<int>>(rt.executor());
    std::string seen;
    auto outcome = run_to_completion(rt, with_timeout(note_end(c.wait(shot), &seen), c.outer));
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(outcome.has_value(), std::string(c.seen) == "nothing") << c.name;
  }
}

Task<std::optional<bool>> try_lock(AsyncMutex& mutex, std::chrono::milliseconds limit) {
  co_return co_await mutex.lock_within(limit);
}

TEST(AsyncWaitTest, LockRequestCutOffFromOutsideIsWithdrawnAndThrows) {
  Runtime rt(2, 1);
  AsyncMutex mutex;
  ASSERT_TRUE(run_to_completion(rt, mutex.lock_within(0ms)));

  // Its own limit: false, no exception.
  std::string seen;
  auto bounded = run_to_completion(rt, note_end(try_lock(mutex, 30ms), &seen));
  EXPECT_EQ(seen, "value");
  (void)bounded;

  // Cut off from outside: the cancellation goes on.
  auto cut = run_to_completion(rt, with_timeout(note_end(try_lock(mutex, 10s), &seen), 50ms));
  EXPECT_EQ(seen, "cancelled");
  EXPECT_FALSE(cut.has_value());

  // Neither request was left behind: once unlocked the lock is free.
  mutex.unlock();
  EXPECT_TRUE(run_to_completion(rt, mutex.lock_within(0ms)));
  mutex.unlock();
}

TEST(AsyncWaitTest, PostedJobRunsElsewhereAndOutlivesAGivenUpWait) {
  Runtime rt(2, 2);
  std::thread::id ran_on;
  auto job = [&ran_on] {
    ran_on = std::this_thread::get_id();
    return std::string("ran");
  };
  EXPECT_EQ(run_to_completion(rt, run_posted(rt.blocking_executor(), job, std::string("dropped"))),
            "ran");
  EXPECT_NE(ran_on, std::this_thread::get_id());

  std::atomic<bool> finished{false};
  auto slow = [&finished] {
    std::this_thread::sleep_for(300ms);
    finished = true;
    return 1;
  };
  auto given_up = [&]() -> Task<std::optional<int>> {
    auto pool = rt.blocking_executor();
    auto posted = run_posted(pool, slow, -1);
    co_return co_await std::move(posted);
  };
  std::string seen;
  auto outcome = run_to_completion(rt, with_timeout(note_end(given_up(), &seen), 50ms));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(seen, "cancelled");
  EXPECT_FALSE(finished.load());
  for (int i = 0; i < 200 && !finished.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished.load());  // the job ran to its end all the same
}

// An executor that discards the job without running it (its pool stopped):
// the waiting task still gets an answer, the one given for that case.
TEST(AsyncWaitTest, PostedJobThatNeverRunsGivesTheDroppedResult) {
  boost::asio::io_context home;
  auto elsewhere = std::make_unique<boost::asio::io_context>();
  std::optional<std::string> got;
  auto job = [] { return std::string("ran"); };
  boost::asio::co_spawn(home, run_posted(elsewhere->get_executor(), job, std::string("dropped")),
                        [&got](std::exception_ptr e, std::string value) {
                          if (!e) got = std::move(value);
                        });
  home.poll();  // up to the wait: the job is queued on `elsewhere`
  EXPECT_FALSE(got.has_value());
  elsewhere.reset();  // destroyed with its queue never run
  home.run();
  EXPECT_EQ(got, "dropped");
}

// Finding a process by its exact command line, and stopping it, for this
// user's processes only.
TEST_F(Spawn, OwnProcessesAreFoundByTheirExactCommandLineAndStopped) {
  auto mine = spawn_process({"sleep", "30"});
  ASSERT_TRUE(mine.ok()) << mine.error();
  auto longer = spawn_process({"sleep", "31"});
  ASSERT_TRUE(longer.ok()) << longer.error();
  ASSERT_TRUE(wait_for_command_line(mine->pid(), {"sleep", "30"}));
  ASSERT_TRUE(wait_for_command_line(longer->pid(), {"sleep", "31"}));

  const std::vector<std::vector<std::string>> near_misses = {
      {"sleep"}, {"sleep", "3"}, {"sleep", "30", ""}, {"/usr/bin/sleep", "30"}, {"sleep", "300"}};
  for (const auto& argv : near_misses) {
    for (const auto& found : find_own_processes({argv})) {
      EXPECT_NE(found.pid, mine->pid()) << argv.size();
      EXPECT_NE(found.pid, longer->pid()) << argv.size();
    }
  }
  const auto found = find_own_processes({{"sleep", "31"}, {"sleep", "30"}});
  const auto has = [&](pid_t pid, size_t command) {
    return std::any_of(found.begin(), found.end(),
                       [&](const FoundProcess& f) { return f.pid == pid && f.command == command; });
  };
  EXPECT_TRUE(has(mine->pid(), 1));
  EXPECT_TRUE(has(longer->pid(), 0));

  // Asked to stop it under another command line, it is left alone.
  EXPECT_FALSE(kill_own_process(longer->pid(), {"sleep", "30"}, std::chrono::milliseconds(200)));
  EXPECT_FALSE(longer->try_wait().has_value());
  EXPECT_TRUE(kill_own_process(mine->pid(), {"sleep", "30"}, std::chrono::seconds(2)));
  const auto status = mine->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // Gone (reaped): nothing to stop.
  EXPECT_TRUE(kill_own_process(mine->pid(), {"sleep", "30"}, std::chrono::seconds(2)));
  longer->signal(SIGKILL);
  (void)longer->wait();
}

TEST_F(Spawn, AnotherUsersProcessIsNeitherFoundNorStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  auto theirs =
      spawn_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "32"});
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  ASSERT_TRUE(wait_for_command_line(theirs->pid(), {"sleep", "32"}));
  for (const auto& found : find_own_processes({{"sleep", "32"}})) {
    EXPECT_NE(found.pid, theirs->pid());
  }
  EXPECT_FALSE(kill_own_process(theirs->pid(), {"sleep", "32"}, std::chrono::milliseconds(200)));
  EXPECT_FALSE(theirs->try_wait().has_value());
  theirs->signal(SIGKILL);
  (void)theirs->wait();
}

}  // namespace
}  // namespace tv
