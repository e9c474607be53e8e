/*
 * Turns accelerator texts into key grabs on the root window and reports each grabbed key's press
 * and release to one handler. Parsing gives a modifier mask and keysym; registration finds the
 * keycodes for that keysym on the server and grabs each under every lock-key state. A listener
 * thread reads the key events, filters out auto-repeat and looks them up in the grab table, which
 * it shares with the registering threads under a mutex. The connection must be set up before that
 * thread starts, and stays in place until the thread is joined.
 */
#include "platform/x11_shortcut.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tv {

namespace {

struct ModifierName {
  const char* name;
  uint16_t mask;
};
// Names are stored in lower case because the parser lowers its input before comparing. Several
// names may share a bit, so "Ctrl+K" and "Primary+K" give the same grab.
const ModifierName kModifiers[] = {
    {"control", XCB_MOD_MASK_CONTROL}, {"ctrl", XCB_MOD_MASK_CONTROL},
    {"primary", XCB_MOD_MASK_CONTROL}, {"shift", XCB_MOD_MASK_SHIFT},
    {"alt", XCB_MOD_MASK_1},           {"meta", XCB_MOD_MASK_1},
    {"super", XCB_MOD_MASK_4},
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns 0 when neither lookup knows the name, which parse_shortcut turns into an error.
uint32_t lookup_keysym(const std::string& name) {
  // Single letters as lower case first, so "K" grabs the k key.
  const std::string exact = name.size() == 1 ? lower(name) : name;
  if (const KeySym sym = XStringToKeysym(exact.c_str()); sym != NoSymbol) {
    return static_cast<uint32_t>(sym);
  }
  // Any other letter case ("SPACE", "backspace", "page_up"); where two
  // keysyms differ only in case, the lower one wins.
  return xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
}

// Auto-repeat shows as a release and a press with the same server time; a
// release is held back this long to see whether such a press follows.
constexpr int kRepeatWindowMs = 30;

}  // namespace

// "Control+Alt+K" splits into three parts: the first two give 0x4 | 0x8 = 0xC, the last gives the
// keysym of k, 0x6B. Since '+' is always a separator, "Control+" ends in an empty part and fails
// with "no key"; the plus key has to be given by name.
Result<ParsedShortcut> parse_shortcut(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    parts.push_back(
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  ParsedShortcut parsed;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name = lower(parts[i]);
    auto it = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                           [&](const ModifierName& m) { return name == m.name; });
    if (it == std::end(kModifiers)) {
      return fail("unknown modifier \"" + parts[i] + "\" in \"" + text + "\"");
    }
    parsed.modifiers |= it->mask;
  }
  const std::string& key = parts.back();
  if (key.empty()) return fail("no key in \"" + text + "\"");
  parsed.keysym = lookup_keysym(key);
  if (parsed.keysym == 0) return fail("unknown key \"" + key + "\" in \"" + text + "\"");
  return parsed;
}

// The facility's own X connection.
struct GlobalShortcuts::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  // Mod2 stays in force when the server's mapping can't be read or has no NumLock key.
  uint16_t numlock = XCB_MOD_MASK_2;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  // Every keycode that produces the keysym.
  std::vector<uint8_t> keycodes_for(uint32_t keysym) {
    // Asks the server afresh on each call and waits for the reply. An empty result means either no
    // such key or no reply.
    std::vector<uint8_t> found;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t min = setup->min_keycode, max = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(c, min, static_cast<uint8_t>(max - min + 1));
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(c, cookie, nullptr);
    if (!reply) return found;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    // The counter is an int because max may be 255, where a uint8_t would wrap to 0 and never end
    // the loop.
    for (int code = min; code <= max; ++code) {
      for (int k = 0; k < per; ++k) {
        // The table is flat, with per keysyms for each keycode from min on: with min 8 and per 7,
        // keycode 10 starts at index 14. The break lists a keycode once even if several of its
        // columns match.
        if (syms[(code - min) * per + k] == keysym) {
          found.push_back(static_cast<uint8_t>(code));
          break;
        }
      }
    }
    std::free(reply);
    return found;
  }

  // The modifier bit that NumLock is mapped to.
  void find_numlock() {
    const auto codes = keycodes_for(XK_Num_Lock);
    if (codes.empty()) return;
    auto cookie = xcb_get_modifier_mapping(c);
    xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(c, cookie, nullptr);
    if (!reply) return;
    const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    // The rows follow the order of the modifier bits, so the row number is the bit number: NumLock
    // in row 4 gives 1 << 4 = 0x10, Mod2.
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < per; ++k) {
        if (std::find(codes.begin(), codes.end(), map[mod * per + k]) != codes.end()) {
          numlock = static_cast<uint16_t>(1u << mod);
        }
      }
    }
    std::free(reply);
  }

  // A passive grab matches the modifier state exactly, so without these four variants a shortcut
  // would go dead while Caps Lock or NumLock is on.
  std::vector<uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, numlock, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numlock)};
  }
};

// Never reports failure itself: an early return leaves conn_ empty, and register_shortcut then
// fails with a message.
GlobalShortcuts::GlobalShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {
  // The listener is only started with a way to stop it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  stop_read_ = UniqueFd(fds[0]);
  stop_write_ = UniqueFd(fds[1]);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;
  auto conn = std::make_unique<Connection>();
  int screen_number = 0;
  conn->c = xcb_connect(display, &screen_number);
  // xcb_connect returns a connection object even on failure, so the error is asked for separately;
  // the Connection destructor releases it either way.
  if (xcb_connection_has_error(conn->c)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  conn->root = it.data->root;
  conn->find_numlock();
  // Set before the thread starts, because listen() and dispatch() read conn_ without a lock.
  conn_ = std::move(conn);
  listener_ = std::thread([this] { listen(); });
}

GlobalShortcuts::~GlobalShortcuts() {
  // The byte is never read; it only makes the listener's poll return. The join must finish before
  // the members the thread uses are destroyed.
  if (stop_write_.valid()) (void)!::write(stop_write_.get(), "x", 1);
  if (listener_.joinable()) listener_.join();
}

// All or nothing: if one keycode is refused, those already grabbed in this call are released and
// the table stays as it was.
Result<void> GlobalShortcuts::register_shortcut(const std::string& text) {
  auto parsed = parse_shortcut(text);
  if (!parsed) return fail(parsed.error());
  if (!conn_) return fail("no X display to register \"" + text + "\" with");
  if (xcb_connection_has_error(conn_->c)) return fail("the X connection is lost");
  const auto codes = conn_->keycodes_for(parsed->keysym);
  if (codes.empty()) return fail("no key on this keyboard produces \"" + text + "\"");

  std::lock_guard<std::mutex> hold(table_lock_);
  std::vector<Grab> added;
  for (uint8_t code : codes) {
    // Each grab is checked on its own, on our own connection: a refusal
    // (another client holds the combination) is seen for this request.
    bool refused = false;
    for (uint16_t variant : conn_->lock_variants()) {
      auto cookie = xcb_grab_key_checked(conn_->c, 1, conn_->root, parsed->modifiers | variant,
                                         code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* error = xcb_request_check(conn_->c, cookie)) {
        std::free(error);
        refused = true;
      }
    }
    Grab grab{text, code, parsed->modifiers};
    if (refused) {
      // Some variants of the refused key may have succeeded, so all four are released. Ungrabbing
      // one that another client holds doesn't affect that client.
      ungrab(grab);
      for (const auto& g : added) ungrab(g);
      xcb_flush(conn_->c);
      return fail("\"" + text + "\" is already grabbed by another X client");
    }
    added.push_back(grab);
  }
  xcb_flush(conn_->c);
  grabs_.insert(grabs_.end(), added.begin(), added.end());
  return {};
}

// Only queues the requests; the caller has to flush.
void GlobalShortcuts::ungrab(const Grab& grab) {
  for (uint16_t variant : conn_->lock_variants()) {
    xcb_ungrab_key(conn_->c, grab.keycode, conn_->root, grab.modifiers | variant);
  }
}

Result<void> GlobalShortcuts::unregister_all() {
  if (!conn_) return {};
  std::lock_guard<std::mutex> hold(table_lock_);
  // A key still held at this point gets no release report, since its entry is gone when the event
  // arrives.
  for (const auto& g : grabs_) ungrab(g);
  grabs_.clear();
  if (xcb_flush(conn_->c) <= 0) return fail("the X connection is lost");
  return {};
}

void GlobalShortcuts::dispatch(uint8_t keycode, uint16_t state, KeyState what) {
  // Only the eight key modifiers count: the event's state also carries the
  // mouse buttons held down and the keyboard group, which the grab ignores.
  constexpr uint16_t kKeyModifiers = 0xFF;
  // With Control, NumLock on Mod2 and the left mouse button down, state 0x114 reduces to 0x04,
  // which matches a grab stored for Control alone.
  const uint16_t relevant =
      state & kKeyModifiers & static_cast<uint16_t>(~(XCB_MOD_MASK_LOCK | conn_->numlock));
  std::lock_guard<std::mutex> hold(table_lock_);
  for (auto& g : grabs_) {
    if (g.keycode != keycode || g.modifiers != relevant) continue;
    if (what == KeyState::Pressed) {
      if (g.held) return;  // auto-repeat of a held key
      g.held = true;
    } else {
      g.held = false;
    }
    // Runs with table_lock_ held, so the handler must not call register_shortcut or
    // unregister_all: the mutex isn't recursive and the thread would deadlock.
    if (handler_) handler_(g.text, what);
    return;
  }
  // A release whose modifiers were let go first still ends the hold.
  if (what == KeyState::Released) {
    // For "Control+Space" with Control let go first, the release of Space carries state 0 and
    // misses the loop above, so here the keycode and held flag decide.
    for (auto& g : grabs_) {
      if (g.keycode == keycode && g.held) {
        g.held = false;
        if (handler_) handler_(g.text, what);
      }
    }
  }
}

void GlobalShortcuts::listen() {
  const int xfd = xcb_get_file_descriptor(conn_->c);
  // A release held back for the auto-repeat window.
  struct PendingRelease {
    bool active = false;
    uint8_t keycode = 0;
    uint16_t state = 0;
    xcb_timestamp_t time = 0;
  } pending;
  auto flush_release = [&] {
    if (pending.active) dispatch(pending.keycode, pending.state, KeyState::Released);
    pending.active = false;
  };
  for (;;) {
    pollfd fds[2] = {{xfd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // Waits without limit unless a release is pending; a timeout then means no repeat press came,
    // and the release is real.
    const int rc = ::poll(fds, 2, pending.active ? kRepeatWindowMs : -1);
    if (rc < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (rc == 0) {
      flush_release();
      continue;
    }
    // Empties the queue before polling again, as xcb may have read several events from the socket
    // at once and poll wouldn't signal those.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_->c)) {
      // The top bit only marks events sent by another client, so it is masked off before comparing
      // types.
      const uint8_t type = event->response_type & 0x7F;
      if (type == XCB_KEY_PRESS) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (pending.active && pending.keycode == key->detail && pending.time == key->time) {
          pending.active = false;  // the release and press of auto-repeat: still held
        } else {
          flush_release();
          dispatch(key->detail, key->state, KeyState::Pressed);
        }
      } else if (type == XCB_KEY_RELEASE) {
        auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
        // Only one release can be held back, so an earlier one is delivered before it is
        // overwritten.
        flush_release();
        pending = PendingRelease{true, key->detail, key->state, key->time};
      }
      std::free(event);
    }
    if (xcb_connection_has_error(conn_->c)) return;
  }
}

}  // namespace tv
