/*
 * Turns JSON text into values, and values into checked record fields. parse_json_strict screens
 * the text, then lets the library's SAX parser drive StrictBuilder, which grows the tree and marks
 * repeated keys with a discarded value. RecordReader::open finds that mark on a listed field and
 * reports a duplicate; unlisted members are not looked at. The typed getters work on pointers that
 * open collected, so the source value must stay alive and unchanged while the reader is used. File
 * reading adds a UTF-8 check before the parse and reduces the outcome to a FileState.
 */
#include "common/json.h"

#include <exception>
#include <utility>

#include "common/files.h"
#include "common/utf8.h"

namespace tv {
namespace {

// Builds the document from SAX events. Differs from the library's own
// builder only in how a repeated key is kept (see the header).
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    // Inside a dropped value the top of the stack is still the enclosing object, so these keys
    // must not be looked up in it.
    if (skipping_ > 0) return true;
    json* obj = stack_.back();
    // Also true for a slot already discarded, so a third occurrence of a key is still a repeat.
    repeated_ = obj->contains(k);
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail_with(ex.what());
  }

 private:
  bool fail_with(std::string text) {
    error = std::move(text);
    return false;
  }
  // An object or array opens: it is filled by the events up to its end,
  // unless it is the value of a repeated key, which is read and dropped
  // whole (its slot stays "discarded").
  bool open(json container) {
    // repeated_ belongs to the last key read, so it counts only when the parent is an object. In
    // [{"a":1,"a":2},{"b":3}] it is still true when the second object opens, but the parent is
    // then the array and the object is kept.
    if (skipping_ > 0 || (!stack_.empty() && stack_.back()->is_object() && repeated_)) {
      // Must run before skipping_ is raised, because put ignores values while skipping; here it
      // writes the discarded mark into the slot. For {"a":1,"a":{"b":[2]}} the depth then goes 1,
      // 2, 1, 0.
      if (skipping_ == 0) (void)put(std::move(container));
      ++skipping_;
      return true;
    }
    if (!put(std::move(container))) return false;
    stack_.push_back(last_);
    return true;
  }
  bool close() {
    // A dropped container was not pushed on stack_, so its end only lowers the depth.
    if (skipping_ > 0) {
      --skipping_;
    } else {
      stack_.pop_back();
    }
    return true;
  }
  bool put(json value) {
    if (skipping_ > 0) return true;
    if (stack_.empty()) {
      root = std::move(value);
      last_ = &root;
      return true;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      last_ = &parent->back();
    } else {
      // A new key creates its slot here. A repeated key overwrites the first value with the mark,
      // so neither occurrence survives.
      json& slot = (*parent)[key_];
      slot = repeated_ ? json(json::value_t::discarded) : std::move(value);
      last_ = &slot;
    }
    return true;
  }

  // The open containers, outermost first, as pointers into root. They stay valid because a parent
  // gains no elements while one of its children is open.
  std::vector<json*> stack_;
  // Where put stored the latest value. Read only by open, right after its own put, since later
  // growth of an array may move the value.
  json* last_ = nullptr;
  std::string key_;
  bool repeated_ = false;
  size_t skipping_ = 0;  // depth inside a dropped value
};

template <class J>
std::string dump_any(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only a discarded value can get here; it has no text.
    return "null";
  }
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("byte-order mark at the start of the JSON text");
  }
  // The parser takes a NUL byte for the end of the input, so a text that
  // goes on after one would read as its first part. JSON has no place for a
  // raw NUL: inside strings it must be escaped.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("NUL byte at offset " + std::to_string(nul) + " of the JSON text");
  }
  StrictBuilder builder;
  bool ok = false;
  try {
    // The last two arguments make content after the value an error and keep comments refused.
    ok = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

JsonFile read_json_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symbolic link counts as present and gives Rejected,
    // not Missing.
    const bool missing = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    return {missing ? FileState::Missing : FileState::Rejected, {}};
  }
  return parse_json_file_text(*text);
}

JsonFile parse_json_file_text(std::string_view text) {
  if (!is_valid_utf8(text)) return {FileState::Rejected, {}};
  auto parsed = parse_json_strict(text);
  if (!parsed) return {FileState::Rejected, {}};
  return {FileState::Parsed, std::move(*parsed)};
}

std::string dump_json(const json& value, int indent) { return dump_any(value, indent); }
std::string dump_json(const ordered_json& value, int indent) { return dump_any(value, indent); }

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float:
      // dump keeps the JSON form: 24.0 prints as 24.0, where std::to_string would give 24.000000.
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + dump_json(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      // Among parsed values only the discarded mark of a repeated key gets here.
      return "repeated value";
  }
}

Result<RecordReader> RecordReader::open(const json& value, std::string_view record_name,
                                        std::vector<std::string_view> fields) {
  // A null pointer means the field is absent; a JSON null is a pointer to a null value, so the two
  // stay distinct.
  std::vector<const json*> values(fields.size(), nullptr);
  if (value.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(std::string(fields[i]));
      if (it == value.end()) continue;
      if (it->is_discarded()) {
        return fail("duplicate field `" + std::string(fields[i]) + "`");
      }
      values[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > fields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " +
                  std::string(record_name) + " with " + std::to_string(fields.size()) +
                  " elements");
    }
    // With three fields, [1, 2] fills the first two entries and leaves the third absent.
    for (size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
  } else {
    return fail("invalid type: " + describe_json(value) + ", expected " + std::string(record_name));
  }
  return RecordReader(std::move(fields), std::move(values));
}

Error RecordReader::missing(size_t index) const {
  return fail("missing field `" + std::string(fields_[index]) + "`");
}

Error RecordReader::invalid(size_t index, const std::string& why) const {
  return fail(why + " for field `" + std::string(fields_[index]) + "`");
}

Result<std::string> RecordReader::text(size_t index, std::optional<std::string> fallback) const {
  const json* v = values_[index];
  if (v == nullptr) {
    if (fallback) return *fallback;
    return missing(index);
  }
  if (!v->is_string())
    return invalid(index, "invalid type: " + describe_json(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> RecordReader::optional_text(size_t index) const {
  const json* v = values_[index];
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return invalid(index, "invalid type: " + describe_json(*v) + ", expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> RecordReader::boolean(size_t index, std::optional<bool> fallback) const {
  const json* v = values_[index];
  if (v == nullptr) {
    if (fallback) return *fallback;
    return missing(index);
  }
  if (!v->is_boolean())
    return invalid(index, "invalid type: " + describe_json(*v) + ", expected a boolean");
  return v->get<bool>();
}

Result<int64_t> RecordReader::integer(size_t index, int64_t min, int64_t max, const char* type_name,
                                      std::optional<int64_t> fallback) const {
  const json* v = values_[index];
  if (v == nullptr) {
    if (fallback) return *fallback;
    return missing(index);
  }
  const std::string expected = std::string("expected ") + type_name;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) {
      return invalid(index, "invalid value: " + describe_json(*v) + ", " + expected);
    }
    return static_cast<int64_t>(u);
  }
  // is_number_integer also holds for unsigned values, so the unsigned test has to come first; what
  // remains here is stored as signed.
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (i < min || i > max)
      return invalid(index, "invalid value: " + describe_json(*v) + ", " + expected);
    return i;
  }
  // Floats end here as well: 24.0 is a wrong type although its value is whole.
  return invalid(index, "invalid type: " + describe_json(*v) + ", " + expected);
}

Result<uint64_t> RecordReader::unsigned64(size_t index, std::optional<uint64_t> fallback) const {
  const json* v = values_[index];
  if (v == nullptr) {
    if (fallback) return *fallback;
    return missing(index);
  }
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code may hold one as
  // signed; it is accepted too.
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->get<int64_t>());
  // A negative integer has the right type but a bad value: -1 gives "invalid value: integer `-1`,
  // expected u64". Text or a float is an invalid type.
  const char* kind = v->is_number_integer() ? "invalid value: " : "invalid type: ";
  return invalid(index, kind + describe_json(*v) + ", expected u64");
}

Result<size_t> RecordReader::variant(size_t index, const std::vector<std::string_view>& names,
                                     std::optional<size_t> fallback) const {
  const json* v = values_[index];
  if (v == nullptr) {
    if (fallback) return *fallback;
    return missing(index);
  }
  std::string s;
  if (v->is_string()) {
    s = v->get<std::string>();
  } else if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    // Only a one-member object such as {"name": null} gets here. If that key was repeated, the
    // size is still 1 but the value is discarded, not null, so it is refused below.
    s = v->begin().key();
  } else {
    return invalid(index, "invalid type: " + describe_json(*v) + ", expected a variant name");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (s == names[i]) return i;
  }
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    // Builds a quoted list for the error: names a and b give "`a`, `b`".
    expected += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
  }
  return invalid(index, "unknown variant `" + s + "`, expected one of " + expected);
}

}  // namespace tv
