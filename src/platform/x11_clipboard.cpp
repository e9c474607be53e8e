/*
 * Serves the clipboard over X11 with an unmapped window that both owns the selection and receives
 * other owners' answers. A thread runs closures from a work queue, checks deadlines, handles
 * events and sleeps until the next of these is due. A read is a small state machine carried on by
 * selection and property events, and further reads wait in line behind it. Our own text is kept in
 * memory and given out on request, in pieces when it is large. Calls that wait for a server reply
 * can leave events behind, which run() picks up before it sleeps.
 */
#include "platform/x11_clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "platform/work_queue.h"

namespace tv {
namespace {

using Clock = std::chrono::steady_clock;

// How long an incremental transfer to a requestor may stall before it is
// dropped.
constexpr auto kOutgoingStall = std::chrono::seconds(5);
// Largest property written in one piece; larger texts go through INCR.
constexpr size_t kChunkCap = 256 * 1024;
// Property names used for reading, rotated so that a late answer to an
// abandoned read cannot be taken for the answer to the next one.
constexpr size_t kReadProperties = 8;

// xcb returns replies and events in malloc memory, which must go back through free.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 codes equal the Unicode ones, so two bytes are enough: 0xE9 gives 0xC0 | 3 = 0xC3
      // and 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Characters outside Latin-1 (and bytes that are not UTF-8) become '?'.
std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < in.size()) {
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9, which fits. C4 80 gives 0x100, the first code that
      // does not, and becomes a question mark.
      const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    // The minimum keeps i inside the input when the last sequence is cut short. Skipping leftover
    // continuation bytes afterwards makes a run of them yield one question mark, not several.
    i += std::min(len, in.size() - i);
    while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Public calls only post to queue_ and wait; the connection is used by the thread alone once
// open() has started it.
class X11Clipboard final : public ClipboardConnection {
 public:
  static Result<std::unique_ptr<ClipboardConnection>> open();
  ~X11Clipboard() override;

  Result<std::string> read_text() override;
  Status write_text(const std::string& text) override;

 private:
  struct Atoms {
    xcb_atom_t clipboard, targets, utf8, text, timestamp, incr, time_marker, plain, plain_utf8;
    std::array<xcb_atom_t, kReadProperties> read_props;
  };

  // The read in progress.
  struct Read {
    std::shared_ptr<Pending<std::string>> reply;
    // Set once for the whole read; pieces of an incremental answer do not extend it.
    Clock::time_point deadline;
    xcb_atom_t property;
    // UTF8_STRING at first, then STRING when the owner refuses that.
    xcb_atom_t target;
    bool incr = false;
    // Type of the latest piece that held data. It is kept because the text is decoded only at the
    // closing piece, which is empty.
    xcb_atom_t chunk_type = XCB_ATOM_NONE;
    std::string data;
  };

  // An incremental transfer of our text to a requestor.
  struct Outgoing {
    // Goes through three states: pieces left to send, last_sent with data still held while the
    // final piece waits to be taken, and last_sent with data empty, which means finished and ready
    // to be removed.
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string data;
    size_t offset = 0;
    bool last_sent = false;
    Clock::time_point deadline;
  };

  // Only open() builds one.
  struct Key {};

 public:
  explicit X11Clipboard(Key) {}

 private:
  void run();
  void start_read(std::shared_ptr<Pending<std::string>> reply);
  void finish_read(Result<std::string> result);
  void write_on_thread(const std::string& text, const std::shared_ptr<Pending<void>>& reply);
  std::optional<xcb_timestamp_t> server_time();
  // Whether the server still has our window as the clipboard's owner. A
  // SelectionClear may be about an ownership we have since taken again (it
  // was on its way while we set the clipboard anew).
  bool still_owner();
  XcbPtr<xcb_generic_event_t> next_event();
  void handle(const xcb_generic_event_t& event);
  void on_selection_notify(const xcb_selection_notify_event_t& ev);
  void on_property_notify(const xcb_property_notify_event_t& ev);
  void on_selection_request(const xcb_selection_request_event_t& ev);
  bool send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string data);
  void send_next_chunk(Outgoing& out);
  void check_deadlines();
  int poll_timeout_ms() const;
  void fail_everything(const std::string& why);
  // The text of a property of the given type, or nothing when the type is
  // not a text type (an owner may answer a text target with other data).
  std::optional<std::string> as_text(xcb_atom_t type, std::string bytes) const;
  // Reads and deletes one of our window's properties; a failure ends the read.
  XcbPtr<xcb_get_property_reply_t> take_property(xcb_atom_t property);

  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn_;
  xcb_window_t window_ = 0;
  Atoms atoms_{};
  size_t chunk_limit_ = kChunkCap;
  WorkQueue queue_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // Owned by the thread.
  bool broken_ = false;
  bool owner_ = false;
  // Server time at which we took the clipboard; requests dated earlier are refused.
  xcb_timestamp_t own_time_ = 0;
  std::string own_text_;
  std::optional<Read> read_;
  std::deque<std::shared_ptr<Pending<std::string>>> waiting_reads_;
  std::vector<Outgoing> outgoing_;
  // Events that server_time() met while waiting for its own; next_event() returns them first.
  std::deque<XcbPtr<xcb_generic_event_t>> stashed_;
  size_t next_read_prop_ = 0;
};

// Waits for the server's reply on each call, so it is used only while opening. XCB_ATOM_NONE
// stands for a failed request.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  if (!reply) return XCB_ATOM_NONE;
  return reply->atom;
}

Result<std::unique_ptr<ClipboardConnection>> X11Clipboard::open() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return fail("DISPLAY is not set");
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(conn.get()) != 0) {
    return fail("cannot open X display \"" + std::string(display) + "\"");
  }
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Screens can only be reached by stepping through the list; rem at 0 means the display name
  // asked for one that does not exist.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("X display \"" + std::string(display) + "\" has no such screen");

  auto self = std::make_unique<X11Clipboard>(Key{});
  if (!self->queue_.valid()) return fail("cannot create the clipboard thread's wake-up descriptor");
  xcb_connection_t* c = conn.get();
  self->window_ = xcb_generate_id(c);
  // Property events on our own window drive both server_time() and the reading of incremental
  // answers.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The window is never mapped. It exists to own the selection and to hold the properties that
  // answers are written to.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, self->window_, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  Atoms& a = self->atoms_;
  a.clipboard = intern(c, "CLIPBOARD");
  a.targets = intern(c, "TARGETS");
  a.utf8 = intern(c, "UTF8_STRING");
  a.text = intern(c, "TEXT");
  a.timestamp = intern(c, "TIMESTAMP");
  a.incr = intern(c, "INCR");
  a.plain = intern(c, "text/plain");
  a.plain_utf8 = intern(c, "text/plain;charset=utf-8");
  a.time_marker = intern(c, "TELLANVOSS_TIME");
  for (size_t i = 0; i < kReadProperties; ++i) {
    a.read_props[i] = intern(c, ("TELLANVOSS_CLIPBOARD_" + std::to_string(i)).c_str());
  }
  // The last read property is the last atom asked for, so a connection that broke anywhere along
  // the way shows up here.
  if (a.clipboard == XCB_ATOM_NONE || a.read_props.back() == XCB_ATOM_NONE) {
    return fail("X display \"" + std::string(display) + "\" did not answer");
  }
  // The length comes in units of four bytes. With 65535 units a request holds 262140 bytes, and a
  // quarter of that, 65535, becomes the piece size; with 4194303 units the quarter is far above
  // the cap, so 262144 is used.
  const size_t max_request = static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4;
  self->chunk_limit_ = std::clamp<size_t>(max_request / 4, 4096, kChunkCap);
  // Must be in place before the thread starts, since run() reads it at once. On the earlier
  // returns the local conn closes the connection.
  self->conn_ = std::move(conn);
  self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  return std::unique_ptr<ClipboardConnection>(std::move(self));
}

X11Clipboard::~X11Clipboard() {
  // Set before the wake-up, because run() tests it only after poll returns, and that poll may have
  // no time limit.
  stopping_ = true;
  queue_.post([] {});
  if (thread_.joinable()) thread_.join();
}

Result<std::string> X11Clipboard::read_text() {
  // The thread ends the read itself at the limit; the margin covers a
  // thread busy with other work.
  return post_and_wait<std::string>(
      queue_, [this](const auto& reply) { start_read(reply); },
      kClipboardReadLimit + std::chrono::milliseconds(500),
      "the clipboard owner did not answer in time");
}

Status X11Clipboard::write_text(const std::string& text) {
  return post_and_wait<void>(
      queue_, [this, text](const auto& reply) { write_on_thread(text, reply); },
      std::chrono::seconds(5), "the X server did not answer in time");
}

// The order within a round matters. Closures and deadline checks can send requests and leave
// events in stashed_ or inside xcb, where poll cannot see them, so events are drained after both
// and just before sleeping.
void X11Clipboard::run() {
  block_sigpipe_on_this_thread();
  xcb_connection_t* c = conn_.get();
  const int xfd = xcb_get_file_descriptor(c);
  while (!stopping_) {
    queue_.run_pending();
    check_deadlines();
    if (!broken_) {
      while (auto ev = next_event()) handle(*ev);
      // An empty result from next_event() can also mean a dead connection, so that is checked once
      // the events run out.
      if (xcb_connection_has_error(c) != 0) fail_everything("the X connection was lost");
      xcb_flush(c);
    }
    // After a failure the X descriptor becomes -1, which poll ignores, while the queue goes on
    // waking the thread so that new requests are turned away promptly.
    std::array<pollfd, 2> fds{{{queue_.fd(), POLLIN, 0}, {broken_ ? -1 : xfd, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), poll_timeout_ms());
  }
}

XcbPtr<xcb_generic_event_t> X11Clipboard::next_event() {
  // Stashed events are older than those still in the connection, so taking them first keeps the
  // order of arrival.
  if (!stashed_.empty()) {
    auto ev = std::move(stashed_.front());
    stashed_.pop_front();
    return ev;
  }
  return XcbPtr<xcb_generic_event_t>(xcb_poll_for_event(conn_.get()));
}

void X11Clipboard::fail_everything(const std::string& why) {
  // Has to be set first: finish_read starts the next waiting read, and start_read then fails that
  // one at once instead of using the connection.
  broken_ = true;
  owner_ = false;
  outgoing_.clear();
  if (read_) finish_read(fail(why));
  while (!waiting_reads_.empty()) {
    waiting_reads_.front()->complete(fail(why));
    waiting_reads_.pop_front();
  }
}

int X11Clipboard::poll_timeout_ms() const {
  std::optional<Clock::time_point> next;
  if (read_) next = read_->deadline;
  for (const auto& out : outgoing_) {
    if (!next || out.deadline < *next) next = out.deadline;
  }
  if (!next) return -1;
  // Rounded up so that a fraction of a millisecond does not become 0 and make the loop spin. A
  // deadline already past gives 0, and with nothing pending the -1 above waits for a descriptor.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void X11Clipboard::check_deadlines() {
  const auto now = Clock::now();
  if (read_ && now >= read_->deadline) {
    // Copied first, because finish_read clears read_ and may put the next read in its place.
    const xcb_atom_t prop = read_->property;
    finish_read(fail("the clipboard owner did not answer within " +
                     std::to_string(kClipboardReadLimit.count()) + " ms"));
    // Removes whatever part of the answer is already on our window.
    if (!broken_) xcb_delete_property(conn_.get(), window_, prop);
  }
  std::erase_if(outgoing_, [&](const Outgoing& out) { return now >= out.deadline; });
}

// One read runs at a time, since read_ holds a single state; later callers are queued. Errors and
// our own text are answered on the spot, and everything else finishes through events.
void X11Clipboard::start_read(std::shared_ptr<Pending<std::string>> reply) {
  if (broken_) {
    reply->complete(fail("the X connection was lost"));
    return;
  }
  if (read_) {
    waiting_reads_.push_back(std::move(reply));
    return;
  }
  xcb_connection_t* c = conn_.get();
  XcbPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
  if (!owner) {
    reply->complete(fail("the X server did not answer"));
    return;
  }
  if (owner->owner == XCB_WINDOW_NONE) {
    reply->complete(fail("the clipboard is empty"));
    return;
  }
  // Our own text is answered from memory, with no conversion request and no events to wait for.
  if (owner->owner == window_ && owner_) {
    reply->complete(own_text_);
    return;
  }
  // Takes the names in turn: the first eight reads use 0 to 7, and the ninth uses 0 again.
  const xcb_atom_t prop = atoms_.read_props[next_read_prop_++ % kReadProperties];
  // Clears anything left from the last use of this name, so that it cannot be read as the new
  // answer.
  xcb_delete_property(c, window_, prop);
  // Only queued here; the flush in run() sends it.
  xcb_convert_selection(c, window_, atoms_.clipboard, atoms_.utf8, prop, XCB_CURRENT_TIME);
  read_.emplace();
  read_->reply = std::move(reply);
  read_->deadline = Clock::now() + kClipboardReadLimit;
  read_->property = prop;
  read_->target = atoms_.utf8;
}

// Needs a read in progress. After it returns, read_ may be empty or may already belong to the next
// caller, so code that calls it must not go on using the old read.
void X11Clipboard::finish_read(Result<std::string> result) {
  auto reply = std::move(read_->reply);
  // Cleared before start_read below, which would otherwise see a read in progress and put the next
  // one back in the queue.
  read_.reset();
  reply->complete(std::move(result));
  if (!waiting_reads_.empty()) {
    auto next = std::move(waiting_reads_.front());
    waiting_reads_.pop_front();
    start_read(std::move(next));
  }
}

void X11Clipboard::on_selection_notify(const xcb_selection_notify_event_t& ev) {
  // The target test drops an answer to the UTF8_STRING attempt that comes after the switch to
  // STRING.
  if (!read_ || ev.requestor != window_ || ev.selection != atoms_.clipboard ||
      ev.target != read_->target) {
    return;
  }
  xcb_connection_t* c = conn_.get();
  if (ev.property == XCB_ATOM_NONE) {
    // No property means that the owner refused the target. The first refusal leads to a second try
    // with STRING under the same property and deadline; the second one ends the read.
    if (read_->target == atoms_.utf8) {
      read_->target = XCB_ATOM_STRING;
      xcb_convert_selection(c, window_, atoms_.clipboard, XCB_ATOM_STRING, read_->property,
                            XCB_CURRENT_TIME);
      return;
    }
    finish_read(fail("the clipboard holds no text"));
    return;
  }
  // An answer to an earlier, abandoned read carries another property name and is dropped here.
  if (ev.property != read_->property) return;
  auto prop = take_property(ev.property);
  // take_property has already ended the read with an error.
  if (!prop) return;
  if (prop->type == atoms_.incr) {
    read_->incr = true;  // deleting the property above asked for the first piece
    return;
  }
  std::optional<std::string> text;
  // Text comes in units of 8 bits; other formats leave text empty and are reported as no text.
  if (prop->format == 8) {
    text = as_text(prop->type,
                   std::string(static_cast<const char*>(xcb_get_property_value(prop.get())),
                               static_cast<size_t>(xcb_get_property_value_length(prop.get()))));
  }
  if (!text) {
    finish_read(fail("the clipboard holds no text"));
    return;
  }
  finish_read(std::move(*text));
}

XcbPtr<xcb_get_property_reply_t> X11Clipboard::take_property(xcb_atom_t property) {
  xcb_connection_t* c = conn_.get();
  // The length counts four-byte units, so this asks for nearly 4 GiB, the whole property in one
  // reply. That matters because the server carries out the delete only when nothing is left
  // unread.
  XcbPtr<xcb_get_property_reply_t> prop(xcb_get_property_reply(
      c, xcb_get_property(c, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
      nullptr));
  if (!prop) finish_read(fail("the clipboard owner's answer could not be read"));
  return prop;
}

std::optional<std::string> X11Clipboard::as_text(xcb_atom_t type, std::string bytes) const {
  // STRING is Latin-1 by X convention and needs converting; the other types are passed on byte for
  // byte.
  if (type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
  for (xcb_atom_t t : {atoms_.utf8, atoms_.text, atoms_.plain, atoms_.plain_utf8}) {
    if (type == t) return bytes;
  }
  return std::nullopt;
}

// Plays two parts. On our window a new value is the next piece of the text being read; on another
// window a deletion means that a requestor has taken a piece and wants the next.
void X11Clipboard::on_property_notify(const xcb_property_notify_event_t& ev) {
  if (ev.window == window_) {
    // Our own deletions raise events on this window as well, so only new values count.
    if (!read_ || !read_->incr || ev.atom != read_->property ||
        ev.state != XCB_PROPERTY_NEW_VALUE) {
      return;
    }
    auto prop = take_property(ev.atom);
    if (!prop) return;
    const auto len = static_cast<size_t>(xcb_get_property_value_length(prop.get()));
    // An empty piece closes the transfer: after "ab", "c" and an empty one, data is "abc". If no
    // piece held data, chunk_type is still XCB_ATOM_NONE and the read ends as no text.
    if (len == 0) {
      auto text = as_text(read_->chunk_type, std::move(read_->data));
      if (!text) {
        finish_read(fail("the clipboard holds no text"));
        return;
      }
      finish_read(std::move(*text));
      return;
    }
    if (prop->format != 8) {
      finish_read(fail("the clipboard holds no text"));
      return;
    }
    read_->chunk_type = prop->type;
    read_->data.append(static_cast<const char*>(xcb_get_property_value(prop.get())), len);
    return;
  }
  if (ev.state != XCB_PROPERTY_DELETE) return;
  for (auto& out : outgoing_) {
    if (out.requestor == ev.window && out.property == ev.atom) {
      send_next_chunk(out);
      // send_data keeps at most one transfer for each window and property, so the first match is
      // the only one.
      break;
    }
  }
  // Removal waits until the loop is over, because send_next_chunk works on a reference into this
  // vector and scans it.
  std::erase_if(outgoing_, [](const Outgoing& out) { return out.last_sent && out.data.empty(); });
}

// Called once for each deletion by the requestor, the first being that of the INCR property. For
// 600000 bytes and a limit of 262144 it writes 262144, 262144 and 75712, which sets last_sent; the
// fourth call writes the empty piece.
void X11Clipboard::send_next_chunk(Outgoing& out) {
  xcb_connection_t* c = conn_.get();
  if (out.last_sent) {
    // The zero-length piece after the last one ends the transfer.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, out.requestor, out.property, out.type, 8, 0,
                        nullptr);
    out.data.clear();
    // Stop watching the requestor's window unless another transfer to it
    // still runs.
    const bool others = std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
      // Finished transfers may still be in the vector, so they are left out of the count.
      return &o != &out && o.requestor == out.requestor && !(o.last_sent && o.data.empty());
    });
    if (!others) {
      const uint32_t none = 0;
      xcb_change_window_attributes(c, out.requestor, XCB_CW_EVENT_MASK, &none);
    }
    return;
  }
  const size_t n = std::min(chunk_limit_, out.data.size() - out.offset);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, out.requestor, out.property, out.type, 8,
                      static_cast<uint32_t>(n), out.data.data() + out.offset);
  out.offset += n;
  out.last_sent = out.offset >= out.data.size();
  out.deadline = Clock::now() + kOutgoingStall;
}

bool X11Clipboard::send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                             std::string data) {
  xcb_connection_t* c = conn_.get();
  // A text that fits is written whole and needs no further tracking.
  if (data.size() <= chunk_limit_) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<uint32_t>(data.size()), data.data());
    return true;
  }
  // A repeated request replaces the older transfer; with both kept, one deletion could not be
  // matched to the right one.
  std::erase_if(outgoing_, [&](const Outgoing& out) {
    return out.requestor == requestor && out.property == property;
  });
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Deletions must be watched before the INCR property is written, or the requestor's first one
  // could be missed and the transfer would stall.
  xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
  // The INCR value is only a lower bound for the size, so capping it at 32 bits is allowed.
  const auto size = static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
  outgoing_.push_back(Outgoing{requestor, property, type, std::move(data), 0, false,
                               Clock::now() + kOutgoingStall});
  return true;
}

void X11Clipboard::on_selection_request(const xcb_selection_request_event_t& ev) {
  xcb_selection_notify_event_t answer{};
  answer.response_type = XCB_SELECTION_NOTIFY;
  answer.time = ev.time;
  answer.requestor = ev.requestor;
  answer.selection = ev.selection;
  answer.target = ev.target;
  // Stays so unless the request is served; the answer then reads as a refusal. One is sent in
  // either case, so that the requestor does not wait for nothing.
  answer.property = XCB_ATOM_NONE;
  // Old clients may leave the property out; by convention the target's name is used then.
  const xcb_atom_t property = ev.property == XCB_ATOM_NONE ? ev.target : ev.property;
  const bool ours = ev.selection == atoms_.clipboard && owner_ &&
                    (ev.time == XCB_CURRENT_TIME || ev.time >= own_time_);
  xcb_connection_t* c = conn_.get();
  bool served = false;
  if (ours && ev.target == atoms_.targets) {
    // Must match the branches below, since requestors choose from this list.
    const std::array<xcb_atom_t, 5> list{atoms_.targets, atoms_.timestamp, atoms_.utf8,
                                         XCB_ATOM_STRING, atoms_.text};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(list.size()), list.data());
    served = true;
  } else if (ours && ev.target == atoms_.timestamp) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                        &own_time_);
    served = true;
  } else if (ours && (ev.target == atoms_.utf8 || ev.target == atoms_.text)) {
    served = send_data(ev.requestor, property, atoms_.utf8, own_text_);
  } else if (ours && ev.target == XCB_ATOM_STRING) {
    // STRING has to be Latin-1, so characters outside it are lost on this path only.
    served = send_data(ev.requestor, property, XCB_ATOM_STRING, utf8_to_latin1(own_text_));
  }
  if (served) answer.property = property;
  // Sent after the property was written, so the data is there when the requestor hears of it.
  xcb_send_event(c, 0, ev.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&answer));
}

void X11Clipboard::handle(const xcb_generic_event_t& event) {
  // The top bit marks events that another client sent, which is how owners deliver
  // SelectionNotify; it is masked off so that those match too.
  switch (event.response_type & 0x7F) {
    case XCB_SELECTION_NOTIFY:
      on_selection_notify(reinterpret_cast<const xcb_selection_notify_event_t&>(event));
      break;
    case XCB_SELECTION_REQUEST:
      on_selection_request(reinterpret_cast<const xcb_selection_request_event_t&>(event));
      break;
    case XCB_PROPERTY_NOTIFY:
      on_property_notify(reinterpret_cast<const xcb_property_notify_event_t&>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      const auto& ev = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      if (ev.selection == atoms_.clipboard && ev.owner == window_ && owner_ && !still_owner()) {
        owner_ = false;
        own_text_.clear();
      }
      break;
    }
    default:
      break;  // errors from requestor windows that went away, and the rest
  }
}

bool X11Clipboard::still_owner() {
  xcb_connection_t* c = conn_.get();
  XcbPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
  // No reply counts as no longer being the owner.
  return owner && owner->owner == window_;
}

std::optional<xcb_timestamp_t> X11Clipboard::server_time() {
  xcb_connection_t* c = conn_.get();
  // Appending nothing leaves the property as it is but still makes the server send a property
  // event, which carries the server's current time.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, atoms_.time_marker, XCB_ATOM_INTEGER, 8, 0,
                      nullptr);
  // The wait below blocks, so the request must have left by then.
  xcb_flush(c);
  // Other events that arrive meanwhile are kept for the main loop.
  std::deque<XcbPtr<xcb_generic_event_t>> later;
  std::optional<xcb_timestamp_t> time;
  while (!time) {
    XcbPtr<xcb_generic_event_t> ev(xcb_wait_for_event(c));
    // Null means the connection failed; the empty result tells write_on_thread to give up on it.
    if (!ev) break;
    if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
      const auto& pn = reinterpret_cast<const xcb_property_notify_event_t&>(*ev);
      if (pn.window == window_ && pn.atom == atoms_.time_marker) {
        time = pn.time;
        continue;
      }
    }
    later.push_back(std::move(ev));
  }
  // Added behind events stashed earlier, which keeps them in order.
  for (auto& ev : later) stashed_.push_back(std::move(ev));
  return time;
}

void X11Clipboard::write_on_thread(const std::string& text,
                                   const std::shared_ptr<Pending<void>>& reply) {
  if (broken_) {
    reply->complete(fail("the X connection was lost"));
    return;
  }
  const auto time = server_time();
  if (!time) {
    fail_everything("the X connection was lost");
    reply->complete(fail("the X connection was lost"));
    return;
  }
  xcb_connection_t* c = conn_.get();
  // The server silently ignores a time older than the last change of owner, so the owner is asked
  // for next to see whether this took effect.
  xcb_set_selection_owner(c, window_, atoms_.clipboard, *time);
  XcbPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
  if (!owner || owner->owner != window_) {
    reply->complete(fail("the X server did not give us the clipboard"));
    return;
  }
  // Changed only after the server has confirmed, so a failed write leaves the earlier text as it
  // was. Requests that arrive in between are not handled before run() returns to its events, and
  // so they see the new text.
  own_text_ = text;
  own_time_ = *time;
  owner_ = true;
  reply->complete({});
}

}  // namespace

Result<std::unique_ptr<ClipboardConnection>> open_x11_clipboard() { return X11Clipboard::open(); }

}  // namespace tv
