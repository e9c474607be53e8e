// Paste keys through the XDG desktop portal's RemoteDesktop keyboard.
//
// One started RemoteDesktop session (keyboard only) is kept for the whole
// process and reused by every paste. The portal's restore token is kept in
// <config dir>/portal-token (created 0600, replaced through a rename, never
// logged), so that later runs start a session without asking the user again.
//
// The D-Bus conversation runs on a GLib thread of its own (its own
// GMainContext); the tasks here await its answers on the async runtime
// without blocking a worker. Answers to the portal's requests are taken only
// from the portal's own unique bus name and on the request path we expect,
// so another client on the session bus cannot forge a success or a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_wait.h"
#include "common/result.h"
#include "common/runtime.h"

namespace tv {

inline constexpr auto kPortalLockWait = std::chrono::seconds(1);
inline constexpr auto kPortalConsentLimit = std::chrono::seconds(20);
inline constexpr auto kPortalKeyLimit = std::chrono::seconds(3);
inline constexpr auto kPortalKeyPause = std::chrono::milliseconds(15);
inline constexpr auto kPortalSessionSettle = std::chrono::milliseconds(100);

// evdev key codes of the paste combination.
inline constexpr int32_t kKeyLeftCtrl = 29;
inline constexpr int32_t kKeyLeftShift = 42;
inline constexpr int32_t kKeyV = 47;

struct PortalBus;  // the session-bus connection and the portal's bus name

// One started RemoteDesktop session with keyboard access.
struct PortalSession {
  std::shared_ptr<PortalBus> proxy;
  std::string session;  // the session object's path
};

// <config dir>/portal-token
std::filesystem::path portal_token_path();
// The stored token: trimmed; nothing when missing, unreadable, not UTF-8 or
// empty.
std::optional<std::string> read_portal_token(const std::filesystem::path& path);
// Writes the token as the whole file (no line end), through a fresh 0600
// temporary file renamed over it.
Status write_portal_token(const std::filesystem::path& path, std::string_view token);

class PortalInjector {
 public:
  PortalInjector();
  ~PortalInjector();
  PortalInjector(const PortalInjector&) = delete;
  PortalInjector& operator=(const PortalInjector&) = delete;

  // Sends the paste combination through the held session, opening one first
  // when none is held. Waits at most 1 s for another paste's conversation.
  Task<Status> paste_via_portal(bool with_shift);

  struct Glib;  // the GLib thread and the bus connection it owns

 private:
  Task<Result<PortalSession>> open_portal_session();
  Task<Status> send_paste_keys(const PortalSession& session, bool with_shift);
  Task<Status> send_portal_key(const PortalSession& session, int32_t keycode, uint32_t state);
  Task<Result<std::shared_ptr<PortalBus>>> make_proxy();
  // The portal's unique bus name, starting the service when it is not
  // running; the error is the D-Bus client's description.
  Task<Result<std::string>> find_portal(std::shared_ptr<PortalBus> bus);

  std::unique_ptr<Glib> glib_;
  AsyncMutex lock_;                    // portal_session's lock
  std::optional<PortalSession> held_;  // only touched while lock_ is held
};

}  // namespace tv
