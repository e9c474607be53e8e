// JSON reading and writing with the strictness the data files need.
//
// Reading: exactly one value, only space/tab/LF/CR around it, no byte-order
// mark, no comments, no raw NUL byte anywhere; integers and floats stay apart
// (24 is an integer, 24.0 and 2.4e1 are floats). A key repeated in one object
// is kept with a "discarded" value (the repeated value, nested or not, is
// read and dropped), so that a record reader can reject a repeated field
// while members it skips may repeat freely.
//
// Writing: `nlohmann::json` (sorted keys) for values, `nlohmann::ordered_json`
// for records written field by field; invalid UTF-8 is replaced, never thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tv {

using nlohmann::json;
using nlohmann::ordered_json;

Result<json> parse_json_strict(std::string_view text);

// A data file as read: no file, read and parsed, or present but rejected
// (unreadable, not a regular file, over the read bound, not UTF-8, or not
// strict JSON).
enum class FileState { Missing, Parsed, Rejected };
struct JsonFile {
  FileState state = FileState::Missing;
  json value;
};
JsonFile read_json_file(const std::filesystem::path& path);
// The judgement read_json_file passes on a file's text once it has been
// read: parsed, or rejected when it is not UTF-8 or not strict JSON.
JsonFile parse_json_file_text(std::string_view text);

// Compact (indent < 0) or pretty-printed with the given indent.
std::string dump_json(const json& value, int indent = -1);
std::string dump_json(const ordered_json& value, int indent = -1);

// Reads a record given either as an object (members matched by exact key,
// other keys skipped, a repeated field rejected) or as an array (values in
// field order, missing trailing values absent, extra values rejected).
class RecordReader {
 public:
  static Result<RecordReader> open(const json& value, std::string_view record_name,
                                   std::vector<std::string_view> fields);

  // The value of field `index`, or nullptr when it is absent.
  const json* get(size_t index) const { return values_[index]; }
  std::string_view field(size_t index) const { return fields_[index]; }

  // Error texts naming the field.
  Error missing(size_t index) const;

  // Typed fields; an absent field gives the fallback (or `missing` when
  // required). Null is a wrong type except for optional texts.
  Result<std::string> text(size_t index, std::optional<std::string> fallback) const;
  Result<std::optional<std::string>> optional_text(size_t index) const;
  Result<bool> boolean(size_t index, std::optional<bool> fallback) const;
  Result<int64_t> integer(size_t index, int64_t min, int64_t max, const char* type_name,
                          std::optional<int64_t> fallback) const;
  Result<uint64_t> unsigned64(size_t index, std::optional<uint64_t> fallback) const;
  // One of `names` given as the text, or as an object whose one member has the
  // name as key and null as value; the result is the index in `names`.
  Result<size_t> variant(size_t index, const std::vector<std::string_view>& names,
                         std::optional<size_t> fallback) const;

 private:
  RecordReader(std::vector<std::string_view> fields, std::vector<const json*> values)
      : fields_(std::move(fields)), values_(std::move(values)) {}
  Error invalid(size_t index, const std::string& why) const;

  std::vector<std::string_view> fields_;
  std::vector<const json*> values_;
};

// A short description of a JSON value's type for error texts ("null",
// "a string", "integer `5`").
std::string describe_json(const json& value);

}  // namespace tv
