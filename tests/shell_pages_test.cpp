// The page-file table and how the shell serves it: every file of the page
// build byte for byte with its content type, anything else not found, and a
// damaged file an error rather than a partial body.
#include <gtest/gtest.h>

#include <set>

#include "lib/page_files.h"
#include "shell/page_serving.h"
#include "support/shell_harness.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using shell::EmbeddedAsset;

const fs::path kDist = TELLANVOSS_DIST_DIR;

std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), kDist).generic_string()] = slurp(e.path());
  }
  return files;
}

std::string_view table_data(std::string_view path) {
  for (const auto& f : page_files()) {
    if (f.path == path) return f.data;
  }
  return {};
}

TEST(PageFiles, TableHoldsExactlyTheBuiltFiles) {
  const auto dist = dist_files();
  std::set<std::string> table;
  for (const auto& f : page_files()) {
    EXPECT_TRUE(table.insert(std::string(f.path)).second) << "twice: " << f.path;
    auto it = dist.find(std::string(f.path));
    ASSERT_NE(it, dist.end()) << f.path;
    auto plain = shell::brotli_decompress(f.data);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, it->second) << f.path;
  }
  EXPECT_EQ(table.size(), dist.size());
  // Every page document and every script it names is in the table.
  for (const char* page : {"/widget.html", "/settings.html", "/history.html"}) {
    EXPECT_TRUE(table.count(page)) << page;
  }
}

TEST(PageFiles, ServedByExactPathWithItsContentType) {
  const auto files = page_files();
  struct Case {
    std::string path;
    bool found;
    std::string_view type;
  };
  std::vector<Case> cases{
      {"/widget.html", true, "text/html; charset=utf-8"},
      {"/settings.html", true, "text/html; charset=utf-8"},
      {"/history.html", true, "text/html; charset=utf-8"},
      {"widget.html", false, {}},  // without the leading "/"
      {"/Widget.html", false, {}},
      {"/widget.html/", false, {}},
      {"//widget.html", false, {}},
      {"/", false, {}},
      {"", false, {}},
      {"/assets", false, {}},
      {"/index.html", false, {}},
      {"/../dist/widget.html", false, {}},
  };
  for (const auto& f : files) {
    if (f.path.ends_with(".js")) cases.push_back({std::string(f.path), true, "text/javascript"});
    if (f.path.ends_with(".css")) cases.push_back({std::string(f.path), true, "text/css; charset=utf-8"});
  }
  const auto dist = dist_files();
  for (const auto& c : cases) {
    auto served = shell::serve_page_file(files, c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    ASSERT_EQ(served->has_value(), c.found) << c.path;
    if (!c.found) continue;
    EXPECT_EQ((*served)->content_type, c.type) << c.path;
    EXPECT_EQ((*served)->body, dist.at(c.path)) << c.path;
  }
}

TEST(PageFiles, DamagedDataIsAnErrorNeverAPartialBody) {
  const std::string good(table_data("/widget.html"));
  ASSERT_FALSE(good.empty());
  // Brotli carries no checksum, so a flipped byte may still decode (to other
  // bytes): flip the first byte from the middle on that the decoder notices,
  // whatever the page build made of the document.
  std::string flipped;
  for (size_t at = good.size() / 2; at < good.size(); ++at) {
    flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    const EmbeddedAsset one[] = {{"/flipped.html", flipped}};
    if (!shell::serve_page_file(one, "/flipped.html")) break;
  }
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::string trailing = good + "x";
  const EmbeddedAsset table[] = {
      {"/flipped.html", flipped}, {"/truncated.js", truncated}, {"/trailing.css", trailing},
      {"/empty.html", ""},        {"/ok.html", good},
  };
  for (const char* path : {"/flipped.html", "/truncated.js", "/trailing.css", "/empty.html"}) {
    auto served = shell::serve_page_file(table, path);
    ASSERT_FALSE(served) << path << " gave a body";
    EXPECT_TRUE(served.error().starts_with("page file " + std::string(path) + ": brotli: "))
        << served.error();
  }
  auto ok = shell::serve_page_file(table, "/ok.html");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->body, slurp(kDist / "widget.html"));
}

// Through the real web view: what a page's fetch gets from the app scheme.
class ServedToPages : public IsolatedTest {};

TEST_F(ServedToPages, EveryBuiltFileByteForByteAndOtherPathsNotFound) {
  // The real table plus one damaged entry.
  static std::vector<EmbeddedAsset> table;
  table.assign(page_files().begin(), page_files().end());
  const std::string good(table_data("/widget.html"));
  static std::string damaged;
  damaged = good.substr(0, good.size() - 3);
  table.push_back({"/damaged.js", damaged});
  auto options = ShellHarness::real_options();
  options.config.page_files = table;
  auto h = ShellHarness::start(std::move(options));
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;
  auto loaded = harness.wait_loaded("widget");
  ASSERT_TRUE(loaded) << loaded.error();

  constexpr const char* kFetch = R"(
    const out = {};
    for (const path of PATHS) {
      try {
        const r = await fetch(path);
        const bytes = new Uint8Array(await r.arrayBuffer());
        let hex = '';
        for (const b of bytes) hex += b.toString(16).padStart(2, '0');
        out[path] = { status: r.status, type: r.headers.get('content-type'), hex };
      } catch (err) {
        out[path] = { error: String(err) };
      }
    }
    return { origin: location.origin, secure: isSecureContext, doc: document.contentType,
             charset: document.characterSet, out };)";
  const auto dist = dist_files();
  json paths = json::array();
  for (const auto& [path, bytes] : dist) paths.push_back(path);
  const std::vector<std::string> missing{"/nope.html", "/assets/", "/widget.htm",
                                         "/widget.html.br", "/WIDGET.HTML"};
  for (const auto& m : missing) paths.push_back(m);
  paths.push_back("/damaged.js");
  std::string script = kFetch;
  script.replace(script.find("PATHS"), 5, paths.dump());
  auto r = harness.eval_json("widget", script);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["origin"], "tellanvoss://localhost");
  EXPECT_EQ((*r)["secure"], true);
  EXPECT_EQ((*r)["doc"], "text/html");
  EXPECT_EQ((*r)["charset"], "UTF-8");
  const json& out = (*r)["out"];
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
      s += digits[c >> 4];
      s += digits[c & 15];
    }
    return s;
  };
  for (const auto& [path, bytes] : dist) {
    SCOPED_TRACE(path);
    EXPECT_EQ(out[path]["status"], 200);
    EXPECT_EQ(out[path]["type"], std::string(shell::content_type_for(path)));
    EXPECT_EQ(out[path]["hex"], hex(bytes));
  }
  for (const auto& m : missing) {
    SCOPED_TRACE(m);
    EXPECT_EQ(out[m]["status"], 404);
    EXPECT_EQ(out[m]["hex"], "");
  }
  // A file that does not decompress fails the request; no body arrives.
  EXPECT_TRUE(out["/damaged.js"].contains("error")) << out["/damaged.js"];
}

// A page document that does not decompress fails its load: the shell says so
// on standard error, and a wait for the page ends there with the reason.
TEST_F(ServedToPages, APageThatFailsToLoadEndsTheWaitWithTheReason) {
  static std::vector<EmbeddedAsset> table;
  table.assign(page_files().begin(), page_files().end());
  static std::string damaged;
  damaged = std::string(table_data("/widget.html")).substr(0, 20);
  for (auto& f : table) {
    if (f.path == "/widget.html") f.data = damaged;
  }
  auto options = ShellHarness::real_options();
  options.config.page_files = table;
  testing::internal::CaptureStderr();
  auto h = ShellHarness::start(std::move(options));
  ASSERT_TRUE(h) << h.error();
  const auto begun = std::chrono::steady_clock::now();
  auto loaded = (*h)->wait_loaded("widget", 60s);
  ASSERT_FALSE(loaded);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s) << "waited for the limit";
  const std::string reason =
      "load failed: tellanvoss://localhost/widget.html: page file /widget.html: brotli: ";
  EXPECT_NE(loaded.error().find("the page of `widget` did not load; last seen: " + reason),
            std::string::npos)
      << loaded.error();
  // The other pages are whole and load.
  auto settings = (*h)->wait_loaded("settings");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settings) << settings.error();
  EXPECT_NE(log.find("[tellanvoss] window `widget`: " + reason), std::string::npos) << log;
}

}  // namespace
}  // namespace tv::test
