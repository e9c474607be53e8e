// One message of the page bridge, as the page's script posts it: the JSON
// text {"cmd": name, "args": value}. It is read with fixed bounds: a page
// must never be able to make the program run out of stack or memory, so the
// size and the nesting depth are checked by a flat scan before anything
// builds a document from the text, and every later (recursive) use of the
// arguments stays within the depth bound.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tv::shell {

// The commands need a handful of levels and a few hundred bytes; these
// bounds leave ample room for every one of them.
inline constexpr size_t kBridgeMessageMaxBytes = size_t{1} << 20;
inline constexpr size_t kBridgeMessageMaxDepth = 256;

struct BridgeMessage {
  std::string cmd;
  json args = json::object();  // `args` left out reads as {}
};

// The text of a posted message, taken whole: it must be a text value, no
// longer than the size bound, and arrive with every one of its characters
// (a lone UTF-16 surrogate would end the conversion early and leave a
// shorter text that might still read as a call). An error is the text the
// call is rejected with.
Result<std::string> bridge_message_text(JSCValue* value);

// The message from its whole text, length included. An error is the text
// the call is rejected with: larger than the size bound, nested deeper than
// the depth bound (the outer object is level 1), a NUL byte anywhere, not
// strict JSON, or not an object with a text `cmd`.
Result<BridgeMessage> read_bridge_message(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, found by one
// pass without recursion. It stops as soon as the depth passes `limit` (the
// result is then limit + 1), and at a closing bracket that closes nothing,
// where a parser stops too; for any text it is at least the depth a parser
// reaches before it ends or fails.
size_t json_nesting_depth(std::string_view text, size_t limit);

}  // namespace tv::shell
