// The page side of the bridge, injected into every top-level document
// before its own scripts run.
#pragma once

#include <string_view>

namespace tv::shell {

// The script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "tellanvoss";

// Defines window.__TELLANVOSS__ {invoke, transformCallback,
// unregisterCallback} and the event entry point the native side calls.
extern const std::string_view kBridgeScript;

// The body of the function the native side calls, with the arguments
// `event` (name), `handlers` (JSON array of callback ids) and `payload`
// (JSON text), to deliver one event to a page.
extern const std::string_view kDeliverEventBody;

}  // namespace tv::shell
