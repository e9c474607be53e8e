// The data files' reader: the bytes of a settings.json or history.json as
// read from disk, judged as the stores judge them (strict JSON, then the
// Settings record and the list of history entries).
//
// Beside crashes, leaks and sanitizer reports, it stops on a broken
// promise of the readers and writers:
// - the strict reader accepts exactly the JSON texts that have no
//   byte-order mark and no NUL byte;
// - the history reads the same through parse_history as through the file
//   judgement and the record reader;
// - a record that loads is written in the file's form, loads back equal,
//   and is then written again byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "history/history.h"
#include "settings/settings.h"

namespace {

void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", promise);
  std::abort();
}

size_t count_lines(std::string_view text) {
  size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

void check_settings(const tv::json& value) {
  auto settings = tv::settings_from_json(value);
  if (!settings) {
    require(!settings.error().empty(), "a rejected settings record says why");
    return;
  }
  const std::string text = tv::dump_json(tv::settings_to_json(*settings), 2);
  // "{", the eight members, "}": texts never hold a raw line break.
  require(count_lines(text) == 10, "settings.json holds one member per line");
  const tv::JsonFile again = tv::parse_json_file_text(text);
  require(again.state == tv::FileState::Parsed, "a written settings.json parses");
  auto back = tv::settings_from_json(again.value);
  require(back.ok(), "a written settings.json loads");
  require(*back == *settings, "settings load back as they were saved");
  require(tv::dump_json(tv::settings_to_json(*back), 2) == text,
          "settings are written the same the second time");
}

void check_history(std::string_view input, const tv::JsonFile& file) {
  auto direct = tv::parse_history(input);
  if (file.state != tv::FileState::Parsed) {
    require(!direct.ok(), "parse_history refuses what the file reader rejects");
    return;
  }
  auto entries = tv::entries_from_json(file.value);
  require(direct.ok() == entries.ok(), "parse_history agrees with the record reader");
  if (!entries) return;
  require(*direct == *entries, "parse_history reads the same entries");
  const std::string text = tv::history_text(*entries);
  auto back = tv::parse_history(text);
  require(back.ok(), "a written history.json loads");
  require(*back == *entries, "history entries load back as they were saved");
  require(tv::history_text(*back) == text, "history is written the same the second time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tv::JsonFile file = tv::parse_json_file_text(input);

  const bool bom = input.substr(0, 3) == "\xEF\xBB\xBF";
  const bool nul = input.find('\0') != std::string_view::npos;
  const bool json_text = tv::json::accept(input);
  require((file.state == tv::FileState::Parsed) == (!bom && !nul && json_text),
          "the strict reader accepts exactly the JSON texts without BOM and NUL");

  if (file.state == tv::FileState::Parsed) check_settings(file.value);
  check_history(input, file);
  return 0;
}
