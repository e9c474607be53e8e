// The X11 global-shortcut facility: registers accelerators such as
// "Control+Space" as passive key grabs on the root window of a connection of
// its own, and reports presses and releases to one handler on its listener
// thread. A held key reports one press (auto-repeat is filtered out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

struct xcb_connection_t;

namespace tv {

enum class KeyState { Pressed, Released };
using ShortcutHandler = std::function<void(const std::string& shortcut, KeyState state)>;

// A parsed accelerator: X modifier mask and key symbol.
struct ParsedShortcut {
  uint16_t modifiers = 0;
  uint32_t keysym = 0;
};
// "Control+Alt+K": modifiers Control/Ctrl/Primary, Shift, Alt, Meta, Super
// (any letter case), then one key name looked up case-insensitively.
Result<ParsedShortcut> parse_shortcut(const std::string& text);

class GlobalShortcuts {
 public:
  // Opens its own connection to $DISPLAY and starts the listener thread.
  // Without a display every registration fails with a text saying so.
  explicit GlobalShortcuts(ShortcutHandler handler);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  Status register_shortcut(const std::string& text);
  Status unregister_all();

 private:
  struct Grab {
    std::string text;
    uint8_t keycode;
    uint16_t modifiers;
    bool held = false;
  };
  struct Connection;

  void listen();
  void ungrab(const Grab& grab);
  void dispatch(uint8_t keycode, uint16_t state, KeyState what);

  ShortcutHandler handler_;
  std::unique_ptr<Connection> conn_;
  std::mutex table_lock_;
  std::vector<Grab> grabs_;
  UniqueFd stop_read_, stop_write_;
  std::thread listener_;
};

}  // namespace tv
