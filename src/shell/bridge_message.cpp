#include "shell/bridge_message.h"

#include <memory>
#include <optional>
#include <utility>

#include "shell/gobject_ref.h"

namespace tv::shell {
namespace {

Error malformed(const std::string& why) { return fail("malformed bridge message: " + why); }

Error too_large() {
  return malformed("larger than " + std::to_string(kBridgeMessageMaxBytes) + " bytes");
}

// A parser's account can quote a long stretch of the text; the page only
// needs to know where and why.
std::string clipped(std::string text) {
  constexpr size_t kMax = 160;
  if (text.size() > kMax) text = text.substr(0, kMax) + "…";
  return text;
}

// The number of UTF-16 code units a (valid) UTF-8 text encodes: one for
// each character, two for one beyond the basic plane.
size_t utf16_length(std::string_view utf8) {
  size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // not a continuation byte
    if (byte >= 0xF0) ++units;           // a four-byte sequence
  }
  return units;
}

// The length of a text value as the page's engine counts it (UTF-16 code
// units), asked of the value's own context; none when that fails.
std::optional<double> js_length(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  auto length_of = GRef<JSCValue>::adopt(jsc_context_evaluate(context, "(s) => s.length", -1));
  if (!length_of || !jsc_value_is_function(length_of.get())) {
    jsc_context_clear_exception(context);
    return std::nullopt;
  }
  auto length = GRef<JSCValue>::adopt(
      jsc_value_function_call(length_of.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
  if (!length || !jsc_value_is_number(length.get())) {
    jsc_context_clear_exception(context);
    return std::nullopt;
  }
  return jsc_value_to_double(length.get());
}

}  // namespace

Result<std::string> bridge_message_text(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) {
    return malformed("expected the call as JSON text");
  }
  const std::optional<double> length = js_length(value);
  if (!length) return malformed("the length of its text cannot be read");
  // Every UTF-16 code unit is at least one byte of UTF-8.
  if (*length > static_cast<double>(kBridgeMessageMaxBytes)) return too_large();
  const std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value),
                                                                &g_bytes_unref);
  gsize size = 0;
  const void* data = bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr;
  std::string text;
  if (data != nullptr) text.assign(static_cast<const char*>(data), size);
  if (static_cast<double>(utf16_length(text)) != *length) {
    return malformed("its text is not well-formed Unicode (a lone surrogate)");
  }
  return text;
}

size_t json_nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is, does not end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth == 0) return deepest;
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMessageMaxBytes) return too_large();
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return malformed("NUL byte at offset " + std::to_string(nul));
  }
  if (json_nesting_depth(text, kBridgeMessageMaxDepth) > kBridgeMessageMaxDepth) {
    return malformed("nested deeper than " + std::to_string(kBridgeMessageMaxDepth) + " levels");
  }
  auto parsed = parse_json_strict(text);
  if (!parsed) return malformed(clipped(parsed.error()));
  json& message = *parsed;
  const auto cmd = message.find("cmd");  // end() for anything but an object
  if (cmd == message.end() || !cmd->is_string()) {
    return malformed("expected an object with the command name as the text `cmd`");
  }
  BridgeMessage out;
  out.cmd = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

}  // namespace tv::shell
