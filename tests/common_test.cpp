#include <gtest/gtest.h>

#include <cerrno>

#include "common/json.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "support/test_env.h"

namespace tv {
namespace {

TEST(OsError, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(StrictJson, RejectsWhatTheLibraryWouldAccept) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},     {" \t\r\n[1, 2]\n ", true}, {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} {}", false},                                                         // a second value
      {"{},", false},   {"{} // note", false},      {"/* c */ {}", false},     {"", false},
      {"   ", false},   {"{\"a\": 1,}", false},     {"\f{}", false},  // form feed is not JSON
                                                                      // whitespace
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << c.text;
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

class Spawn : public test::IsolatedTest {};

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
