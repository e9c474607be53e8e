/*
 * Serves the clipboard over Wayland through either of two data-control protocols, which a macro
 * hides behind one set of names. open_wayland_clipboard connects, finds the globals, picks a
 * protocol and hands everything to DataControlClipboard, which starts a thread. Reads and writes
 * reach that thread through a work queue, and compositor events change the offers, the selection
 * and our own source there too. Foreign text arrives through a pipe that the caller drains itself,
 * while requests for our text become non-blocking writes that the thread pushes along.
 */
#include "platform/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "ext-data-control-v1-client.h"
#include "platform/work_queue.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace tv {
namespace {

using Clock = std::chrono::steady_clock;

// How long a reader may stall before our answer to it is dropped.
constexpr auto kOutgoingStall = std::chrono::seconds(5);

// The mime types our text is offered as, and those read, best first.
constexpr const char* kOfferedTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                         "STRING", "TEXT"};
// UTF8_STRING ranks above plain text/plain here because its name settles the encoding.
constexpr const char* kReadTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "STRING", "TEXT"};

// The two data-control protocols have the same shape; this binds one of them
// under common names.
#define TV_DATA_CONTROL_PROTOCOL(Name, p, max_version)                                             \
  struct Name {                                                                                    \
    using Manager = p##_manager_v1;                                                                \
    using Device = p##_device_v1;                                                                  \
    using Source = p##_source_v1;                                                                  \
    using Offer = p##_offer_v1;                                                                    \
    using DeviceListener = p##_device_v1_listener;                                                 \
    using SourceListener = p##_source_v1_listener;                                                 \
    using OfferListener = p##_offer_v1_listener;                                                   \
    static constexpr uint32_t kMaxVersion = max_version;                                           \
    static const wl_interface* manager_interface() { return &p##_manager_v1_interface; }           \
    static Device* get_device(Manager* m, wl_seat* seat) {                                         \
      return p##_manager_v1_get_data_device(m, seat);                                              \
    }                                                                                              \
    static Source* create_source(Manager* m) { return p##_manager_v1_create_data_source(m); }      \
    static void destroy(Manager* m) { p##_manager_v1_destroy(m); }                                 \
    static void destroy(Device* d) { p##_device_v1_destroy(d); }                                   \
    static void destroy(Source* s) { p##_source_v1_destroy(s); }                                   \
    static void destroy(Offer* o) { p##_offer_v1_destroy(o); }                                     \
    static void listen(Device* d, const DeviceListener* l, void* data) {                           \
      p##_device_v1_add_listener(d, l, data);                                                      \
    }                                                                                              \
    static void listen(Source* s, const SourceListener* l, void* data) {                           \
      p##_source_v1_add_listener(s, l, data);                                                      \
    }                                                                                              \
    static void listen(Offer* o, const OfferListener* l, void* data) {                             \
      p##_offer_v1_add_listener(o, l, data);                                                       \
    }                                                                                              \
    static void offer(Source* s, const char* mime) { p##_source_v1_offer(s, mime); }               \
    static void set_selection(Device* d, Source* s) { p##_device_v1_set_selection(d, s); }         \
    static void receive(Offer* o, const char* mime, int fd) { p##_offer_v1_receive(o, mime, fd); } \
  }

// The last argument caps the version on_global binds. The wlr protocol needs 2 because its primary
// selection event came with that version.
TV_DATA_CONTROL_PROTOCOL(ExtDataControl, ext_data_control, 1);
TV_DATA_CONTROL_PROTOCOL(WlrDataControl, zwlr_data_control, 2);
#undef TV_DATA_CONTROL_PROTOCOL

struct DisplayCloser {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

// The globals a connection needs, found through the registry.
struct Globals {
  wl_seat* seat = nullptr;
  // At most one manager ends up in use: open_wayland_clipboard prefers ext and destroys the other.
  void* ext_manager = nullptr;
  void* wlr_manager = nullptr;
};

// Runs for each global during the roundtrip in open_wayland_clipboard. The first seat and the
// first manager of each kind are kept, and later ones are left unbound.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && g->seat == nullptr) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, ExtDataControl::manager_interface()->name) == 0 &&
             g->ext_manager == nullptr) {
    g->ext_manager = wl_registry_bind(registry, name, ExtDataControl::manager_interface(),
                                      std::min(version, ExtDataControl::kMaxVersion));
  } else if (std::strcmp(interface, WlrDataControl::manager_interface()->name) == 0 &&
             g->wlr_manager == nullptr) {
    // Binding above the advertised version is a protocol error, and above our cap events could
    // come that we have no handler for. An advertised 1 gives min(1, 2) = 1, an advertised 3 gives
    // 2.
    g->wlr_manager = wl_registry_bind(registry, name, WlrDataControl::manager_interface(),
                                      std::min(version, WlrDataControl::kMaxVersion));
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// Reads fd to its end, within the time left until the deadline.
Result<std::string> read_until_end(int fd, Clock::time_point deadline) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Rounding up turns a remaining 0.3 ms into 1, so poll still sleeps instead of the loop giving
    // up early. At or past the deadline the result is 0 or less.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(os_error_text(errno));
    if (r == 0) break;
    // The descriptor may be a blocking one, so read is called only after poll reports something. A
    // closed write end wakes poll as well, and read then returns 0, the only way to success.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  // Text that arrived in part is dropped, so a caller never takes half a clipboard for the whole.
  return fail("the clipboard owner did not answer within " +
              std::to_string(kClipboardReadLimit.count()) + " ms");
}

// P is one of the two protocol structs above. Public calls come from other threads and only post
// to queue_; the protocol objects are touched by the starting thread before the thread runs, by
// the thread while it runs, and by the destructor after the join.
template <class P>
class DataControlClipboard final : public ClipboardConnection {
  // make_unique needs a public constructor; the private Key keeps code outside the class from
  // calling it.
  struct Key {};

 public:
  DataControlClipboard(Key, std::unique_ptr<wl_display, DisplayCloser> display,
                       wl_registry* registry, wl_seat* seat, typename P::Manager* manager)
      : display_(std::move(display)), registry_(registry), seat_(seat), manager_(manager) {}

  // Takes over the display, registry, seat and manager at once, so on an early failure the
  // destructor of self releases them and the caller must not.
  static Result<std::unique_ptr<ClipboardConnection>> start(
      std::unique_ptr<wl_display, DisplayCloser> display, wl_registry* registry, wl_seat* seat,
      typename P::Manager* manager) {
    auto self =
        std::make_unique<DataControlClipboard>(Key{}, std::move(display), registry, seat, manager);
    if (!self->queue_.valid()) {
      return fail("cannot create the clipboard thread's wake-up descriptor");
    }
    self->device_ = P::get_device(manager, seat);
    P::listen(self->device_, &kDeviceListener, self.get());
    // Learn the current selection before anyone asks for it.
    if (wl_display_roundtrip(self->display_.get()) < 0) {
      return fail("the Wayland compositor closed the connection");
    }
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    return std::unique_ptr<ClipboardConnection>(std::move(self));
  }

  ~DataControlClipboard() override {
    // The flag goes first, then the empty closure that wakes poll. The other way round, the thread
    // could wake, still see false and go back to a poll without a time limit.
    stopping_ = true;
    queue_.post([] {});
    if (thread_.joinable()) thread_.join();
    // selection_ and primary_ point into this map, so they are not destroyed a second time. All
    // proxies must go before the display, which the display_ member closes after this body ends.
    for (auto& [offer, types] : offers_) P::destroy(offer);
    if (own_source_ != nullptr) P::destroy(own_source_);
    for (auto* source : old_sources_) P::destroy(source);
    // Null when on_finished has already destroyed it.
    if (device_ != nullptr) P::destroy(device_);
    P::destroy(manager_);
    wl_seat_destroy(seat_);
    wl_registry_destroy(registry_);
  }

  Result<std::string> read_text() override {
    // Taken before the request is posted, so time spent waiting for the thread counts against the
    // same limit as reading the pipe.
    const auto deadline = Clock::now() + kClipboardReadLimit;
    // The thread answers with the text itself (our own selection) or with
    // the read end of a pipe the owner writes into.
    auto answer = post_and_wait<ReadStart>(
        queue_, [this](const auto& reply) { reply->complete(start_read()); }, kClipboardReadLimit,
        "the clipboard thread did not answer in time");
    if (!answer) return fail(answer.error());
    if (!answer->pipe.valid()) return std::move(answer->text);
    // The pipe is drained on the caller's thread, so a slow owner does not hold up the clipboard
    // thread.
    return read_until_end(answer->pipe.get(), deadline);
  }

  Status write_text(const std::string& text) override {
    // The text is copied into the closure because the caller may time out and leave first. A
    // timeout does not cancel the request: the closure stays queued and may still set the
    // clipboard.
    return post_and_wait<void>(
        queue_, [this, text](const auto& reply) { reply->complete(write_on_thread(text)); },
        std::chrono::seconds(5), "the Wayland compositor did not answer in time");
  }

 private:
  // An invalid pipe means that text is the answer, even when it is empty.
  struct ReadStart {
    std::string text;
    UniqueFd pipe;
  };

  // One answer to a reader, written as the reader takes it.
  struct Outgoing {
    UniqueFd fd;
    // Shared, so that a transfer under way keeps its text when a new write or a cancel replaces
    // own_text_.
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    // Moved forward by each successful write, so it limits a stall and not the whole transfer.
    Clock::time_point deadline;
  };

  std::string broken_text() const {
    if (device_finished_) return "the compositor withdrew the clipboard device";
    return "the Wayland connection was lost";
  }

  bool broken() const { return device_finished_ || wl_display_get_error(display_.get()) != 0; }

  Result<ReadStart> start_read() {
    if (broken()) return fail(broken_text());
    // own_text_ is set and reset together with own_source_, so it can be dereferenced here.
    if (own_source_ != nullptr) return ReadStart{*own_text_, UniqueFd()};
    if (selection_ == nullptr) return fail("the clipboard is empty");
    const auto& types = offers_[selection_];
    const char* chosen = nullptr;
    // Our order of preference decides, not the owner's. With STRING, text/plain and UTF8_STRING on
    // offer, the first wanted type is missing and the second, UTF8_STRING, is chosen.
    for (const char* wanted : kReadTypes) {
      if (std::find(types.begin(), types.end(), wanted) != types.end()) {
        chosen = wanted;
        break;
      }
    }
    if (chosen == nullptr) return fail("the clipboard holds no text");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // libwayland sends a duplicate of the descriptor, and our write end closes on return. If it
    // stayed open, the reader would never see the end of the text.
    P::receive(selection_, chosen, write_end.get());
    wl_display_flush(display_.get());
    return ReadStart{std::string(), std::move(read_end)};
  }

  Status write_on_thread(const std::string& text) {
    if (broken()) return fail(broken_text());
    typename P::Source* source = P::create_source(manager_);
    // The types must be offered before set_selection; adding one afterwards is a protocol error.
    for (const char* type : kOfferedTypes) P::offer(source, type);
    P::listen(source, &kSourceListener, this);
    P::set_selection(device_, source);
    // The replaced source lives on until its cancelled event. The swap has to come before the
    // roundtrip below, which may dispatch that event: on_cancelled would otherwise take the old
    // source for the current one and clear the text.
    if (own_source_ != nullptr) old_sources_.push_back(own_source_);
    own_source_ = source;
    own_text_ = std::make_shared<const std::string>(text);
    // Once this returns, the compositor has handled set_selection and the events it sent before
    // its reply have been dispatched.
    if (wl_display_roundtrip(display_.get()) < 0) return fail(broken_text());
    // on_cancelled may have run during the roundtrip and destroyed the source, so only the
    // pointer's value is compared here.
    if (own_source_ != source) return fail("another client took the clipboard at once");
    return {};
  }

  void run() {
    block_sigpipe_on_this_thread();
    wl_display* d = display_.get();
    const int dfd = wl_display_get_fd(d);
    while (!stopping_) {
      // Must come before prepare_read: write_on_thread does a roundtrip, which reads the display
      // itself and would hang if this thread had already announced a read.
      queue_.run_pending();
      bool live = !broken();
      bool reading = false;
      // prepare_read refuses while events are still queued, so they are dispatched until it
      // succeeds.
      while (live && wl_display_prepare_read(d) != 0) {
        // Events are queued; once the display has an error they can never
        // be dispatched, and the connection counts as lost from here on.
        if (wl_display_dispatch_pending(d) < 0) live = false;
      }
      if (live) {
        reading = true;
        // Requests still in the buffer have to leave before the thread sleeps, or their answers
        // would never come.
        wl_display_flush(d);
      }
      // poll skips a negative descriptor, so the display keeps slot 1 after the connection is
      // lost. The queue is still served then, and callers get an error instead of a timeout.
      std::vector<pollfd> fds{{queue_.fd(), POLLIN, 0}, {live ? dfd : -1, POLLIN, 0}};
      // While transfers are pending, poll returns at least once a second so that pump_outgoing can
      // check their deadlines.
      for (const auto& out : outgoing_) fds.push_back({out.fd.get(), POLLOUT, 0});
      ::poll(fds.data(), fds.size(), outgoing_.empty() ? -1 : 1000);
      if (reading) {
        // A successful prepare_read must be followed by exactly one read or cancel.
        if ((fds[1].revents & POLLIN) != 0) {
          wl_display_read_events(d);
        } else {
          wl_display_cancel_read(d);
        }
        wl_display_dispatch_pending(d);
      }
      // Runs on a lost connection too, since the readers' pipes do not depend on the display.
      pump_outgoing();
    }
  }

  // Writes what each pipe takes now. Returning true removes the entry, and closing its descriptor
  // tells the reader that the text has ended; an empty text goes straight there. If a pipe takes
  // 65536 of 100000 bytes, offset stops at 65536, EAGAIN keeps the entry, and a later pass writes
  // the other 34464.
  void pump_outgoing() {
    const auto now = Clock::now();
    std::erase_if(outgoing_, [&](Outgoing& out) {
      while (out.offset < out.data->size()) {
        const ssize_t n =
            ::write(out.fd.get(), out.data->data() + out.offset, out.data->size() - out.offset);
        if (n > 0) {
          out.offset += static_cast<size_t>(n);
          out.deadline = now + kOutgoingStall;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full pipe is normal; the entry goes only when nothing was taken for the whole stall
        // limit.
        if (n < 0 && errno == EAGAIN) return now >= out.deadline;
        return true;  // the reader went away
      }
      return true;
    });
  }

  // Device events.
  static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // Creates the entry before any type is known, so the destructor can find the offer. The
    // listener must be attached now, because the type events follow directly.
    self->offers_[offer];
    P::listen(offer, &kOfferListener, self);
  }
  // A null offer means the clipboard is empty, and start_read reports it so.
  static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->replace_offer(self->selection_, offer);
  }
  // Clearing device_ keeps the destructor from destroying it again, and the flag makes broken()
  // turn away later reads and writes before they use it.
  static void on_finished(void* data, typename P::Device*) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->device_finished_ = true;
    P::destroy(self->device_);
    self->device_ = nullptr;
  }
  // The primary selection is never read; it is tracked only so that its replaced offers are
  // destroyed and do not pile up.
  static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->replace_offer(self->primary_, offer);
  }

  // Each selection event names an offer of its own; the one it replaces is
  // destroyed.
  void replace_offer(typename P::Offer*& slot, typename P::Offer* offer) {
    // The second test keeps an offer that is named again from being destroyed while it is in use.
    if (slot != nullptr && slot != offer) {
      offers_.erase(slot);
      P::destroy(slot);
    }
    slot = offer;
  }

  // Offer events.
  static void on_offer(void* data, typename P::Offer* offer, const char* mime) {
    // The string belongs to the event and is gone after the callback, so it is copied.
    static_cast<DataControlClipboard*>(data)->offers_[offer].emplace_back(mime);
  }

  // Source events.
  static void on_send(void* data, typename P::Source* source, const char*, int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // Owning the descriptor first means the early return below closes it, and the requester sees
    // an empty answer instead of waiting.
    UniqueFd out(fd);
    if (source != self->own_source_ || !self->own_text_) return;
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    // The pipe is non-blocking by now, so a slow reader costs an EAGAIN and does not stop the
    // thread.
    self->outgoing_.push_back(
        Outgoing{std::move(out), self->own_text_, 0, Clock::now() + kOutgoingStall});
    self->pump_outgoing();
  }
  // Arrives for the current source or for a replaced one; only the current one clears the text.
  // The source leaves own_source_ or old_sources_ before it is destroyed, so the destructor does
  // not meet it again.
  static void on_cancelled(void* data, typename P::Source* source) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (source == self->own_source_) {
      self->own_source_ = nullptr;
      self->own_text_.reset();
    }
    std::erase(self->old_sources_, source);
    P::destroy(source);
  }

  // The handlers stand in the protocol's event order, which is how libwayland picks them.
  static constexpr typename P::DeviceListener kDeviceListener = {on_data_offer, on_selection,
                                                                 on_finished, on_primary_selection};
  static constexpr typename P::OfferListener kOfferListener = {on_offer};
  static constexpr typename P::SourceListener kSourceListener = {on_send, on_cancelled};

  // Declared first and so destroyed last.
  std::unique_ptr<wl_display, DisplayCloser> display_;
  wl_registry* registry_;
  wl_seat* seat_;
  typename P::Manager* manager_;
  WorkQueue queue_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // Owned by the thread once it runs.
  typename P::Device* device_ = nullptr;
  bool device_finished_ = false;
  std::map<typename P::Offer*, std::vector<std::string>> offers_;
  typename P::Offer* selection_ = nullptr;
  typename P::Offer* primary_ = nullptr;
  typename P::Source* own_source_ = nullptr;
  std::shared_ptr<const std::string> own_text_;
  std::vector<typename P::Source*> old_sources_;
  std::vector<Outgoing> outgoing_;
};

}  // namespace

Result<std::unique_ptr<ClipboardConnection>> open_wayland_clipboard() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // Used in error messages only; wl_display_connect looks up the display by itself.
  const std::string shown = name != nullptr ? name : "";
  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
  if (!display) return fail("cannot connect to Wayland display \"" + shown + "\"");
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  // The globals arrive as events, so one roundtrip is needed before the fields of globals mean
  // anything.
  const bool answered = wl_display_roundtrip(display.get()) >= 0;
  // For the failure paths before start is called; after that the connection object owns these
  // proxies. It must run while the display is still open.
  auto drop_globals = [&] {
    if (globals.ext_manager != nullptr) {
      ExtDataControl::destroy(static_cast<ExtDataControl::Manager*>(globals.ext_manager));
    }
    if (globals.wlr_manager != nullptr) {
      WlrDataControl::destroy(static_cast<WlrDataControl::Manager*>(globals.wlr_manager));
    }
    if (globals.seat != nullptr) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
  };
  std::string error;
  if (!answered) {
    error = "Wayland display \"" + shown + "\" did not answer";
  } else if (globals.seat == nullptr) {
    error = "Wayland display \"" + shown + "\" has no seat";
  } else if (globals.ext_manager == nullptr && globals.wlr_manager == nullptr) {
    error = "Wayland display \"" + shown + "\" offers no data-control protocol";
  }
  if (!error.empty()) {
    drop_globals();
    return fail(error);
  }
  if (globals.ext_manager != nullptr) {
    if (globals.wlr_manager != nullptr) {
      // start takes a single manager, so the spare one has to be destroyed here.
      WlrDataControl::destroy(static_cast<WlrDataControl::Manager*>(globals.wlr_manager));
    }
    return DataControlClipboard<ExtDataControl>::start(
        std::move(display), registry, globals.seat,
        static_cast<ExtDataControl::Manager*>(globals.ext_manager));
  }
  return DataControlClipboard<WlrDataControl>::start(
      std::move(display), registry, globals.seat,
      static_cast<WlrDataControl::Manager*>(globals.wlr_manager));
}

}  // namespace tv
