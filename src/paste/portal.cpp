#include "paste/portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <random>
#include <set>

#include "common/files.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/diagnostic.h"
#include "platform/glib_thread.h"
#include "settings/settings.h"

namespace tv {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Takes a (possibly floating) variant.
VariantPtr own(GVariant* v) { return VariantPtr(g_variant_ref_sink(v)); }

std::string error_text(const GError* e) { return e != nullptr ? e->message : "unknown error"; }

// A fresh token for handle_token and session_handle_token: letters, digits
// and underscores only, as object path elements need.
std::string random_token() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "tellanvoss_";
  uint64_t bits = gen();
  for (int i = 0; i < 16; ++i, bits >>= 4) token.push_back(kHex[bits & 0xF]);
  return token;
}

// Where the portal answers a request made with this token.
std::string request_path(const std::string& our_name, const std::string& token) {
  std::string sender = our_name.substr(our_name.rfind(':') == 0 ? 1 : 0);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string describe_code(uint32_t code) {
  switch (code) {
    case 1:
      return "the request was cancelled (response code 1)";
    case 2:
      return "the request failed (response code 2)";
    default:
      return "the request ended with response code " + std::to_string(code);
  }
}

// The session bus address, without X11 autolaunch (which would start a bus
// of its own).
Result<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return fail("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

}  // namespace

struct PortalBus {
  ObjectPtr<GDBusConnection> connection;
  std::string portal_name;  // the portal's unique bus name, once it is known
  std::string our_name;     // our unique bus name
};

namespace {

// The answer to one call: its reply and, for a portal request, the
// Response signal's code and results.
struct Answer {
  VariantPtr reply;
  uint32_t code = 0;
  VariantPtr results;
};

// Where a call goes: the portal's RemoteDesktop interface, or the bus itself.
struct CallTarget {
  std::string destination;
  const char* path;
  const char* interface;
};

CallTarget remote_desktop(const PortalBus& bus) {
  return {bus.portal_name, kPortalPath, kRemoteDesktop};
}
CallTarget message_bus() { return {kBusName, kBusPath, kBusName}; }

// One call in flight, shared between the awaiting task and the GLib thread.
struct CallState {
  explicit CallState(boost::asio::any_io_executor ex) : done(std::move(ex)) {}
  ~CallState() { g_object_unref(cancellable); }

  Oneshot<Result<Answer>> done;
  GCancellable* cancellable = g_cancellable_new();

  // The GLib thread only.
  std::shared_ptr<PortalBus> bus;
  CallTarget target;
  bool is_request = false;
  std::string expected_path;
  std::string returned_path;
  guint subscriptions[2] = {0, 0};
  bool finished = false;
  bool replied = false;
  bool responded = false;
  Answer answer;
};

}  // namespace

struct PortalInjector::Glib {
  GlibThread thread;
  // The GLib thread only.
  ObjectPtr<GDBusConnection> connection;  // opened on first use, then kept
  std::set<std::shared_ptr<CallState>> unfinished;
  int glib_refs = 0;  // callbacks and subscriptions still holding a call

  ~Glib() {
    // Let every call still in flight end, and drop the connection, on the
    // GLib thread before anything here goes.
    std::promise<void> drained;
    thread.invoke([this, &drained] {
      auto calls = unfinished;
      for (const auto& call : calls) abandon(call);
      thread.iterate_until([this] { return glib_refs == 0; }, 2000);
      connection.reset();
      drained.set_value();
    });
    drained.get_future().wait();
  }

  // --- on the GLib thread ---

  // A heap handle on a call for a GLib callback; freed by release().
  std::shared_ptr<CallState>* hold(const std::shared_ptr<CallState>& call) {
    ++glib_refs;
    return std::make_unique<std::shared_ptr<CallState>>(call).release();
  }
  static void release(gpointer data) {
    std::unique_ptr<std::shared_ptr<CallState>> owned(
        static_cast<std::shared_ptr<CallState>*>(data));
  }

  void finish(const std::shared_ptr<CallState>& call, Result<Answer> result) {
    if (call->finished) return;
    call->finished = true;
    GDBusConnection* c = call->bus->connection.get();
    for (guint& id : call->subscriptions) {
      if (id != 0) g_dbus_connection_signal_unsubscribe(c, id);
      id = 0;
    }
    unfinished.erase(call);
    call->done.set(std::move(result));
  }

  void abandon(const std::shared_ptr<CallState>& call) {
    g_cancellable_cancel(call->cancellable);
    finish(call, fail("abandoned"));
  }

  void maybe_complete(const std::shared_ptr<CallState>& call) {
    if (call->replied && (!call->is_request || call->responded)) {
      finish(call, std::move(call->answer));
    }
  }

  struct SubscriptionData {
    Glib* glib;
    std::shared_ptr<CallState>* call;
  };

  void subscribe(const std::shared_ptr<CallState>& call, int slot, const std::string& path) {
    auto data = std::make_unique<SubscriptionData>(SubscriptionData{this, hold(call)});
    call->subscriptions[slot] = g_dbus_connection_signal_subscribe(
        call->bus->connection.get(), call->bus->portal_name.c_str(), kRequest, "Response",
        path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, data.release(),
        [](gpointer p) {
          std::unique_ptr<SubscriptionData> d(static_cast<SubscriptionData*>(p));
          --d->glib->glib_refs;
          release(d->call);
        });
  }

  static void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                          const gchar*, GVariant* params, gpointer data) {
    auto* d = static_cast<SubscriptionData*>(data);
    const auto& call = *d->call;
    // The bus already filters on these; a forged answer must never count.
    if (call->finished || sender == nullptr || call->bus->portal_name != sender) return;
    if (call->expected_path != path && call->returned_path != path) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
      d->glib->finish(call, fail("malformed Response from the portal"));
      return;
    }
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &call->answer.code, &results);
    call->answer.results = VariantPtr(results);
    call->responded = true;
    d->glib->maybe_complete(call);
  }

  struct ReplyData {
    Glib* glib;
    std::shared_ptr<CallState>* call;
  };

  static void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<ReplyData> d(static_cast<ReplyData*>(data));
    --d->glib->glib_refs;
    std::unique_ptr<std::shared_ptr<CallState>> owned(d->call);
    const auto& call = *owned;
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw_error));
    ErrorPtr error(raw_error);
    if (call->finished) return;
    if (!reply) {
      d->glib->finish(call, fail(error_text(error.get())));
      return;
    }
    if (call->is_request) {
      const gchar* handle = nullptr;
      g_variant_get(reply.get(), "(&o)", &handle);
      call->returned_path = handle;
      // An older portal may answer on a path of its own choosing.
      if (call->returned_path != call->expected_path) {
        d->glib->subscribe(call, 1, call->returned_path);
      }
    }
    call->answer.reply = std::move(reply);
    call->replied = true;
    d->glib->maybe_complete(call);
  }

  void start(const std::shared_ptr<CallState>& call, const std::string& method,
             const VariantPtr& params, const GVariantType* reply_type) {
    unfinished.insert(call);
    if (call->is_request) subscribe(call, 0, call->expected_path);
    auto data = std::make_unique<ReplyData>(ReplyData{this, hold(call)});
    g_dbus_connection_call(call->bus->connection.get(), call->target.destination.c_str(),
                           call->target.path, call->target.interface, method.c_str(), params.get(),
                           reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, call->cancellable,
                           on_reply, data.release());
  }

  // Opens the connection on first use. The portal itself is not asked for
  // yet: finding (and if need be starting) it is part of the session's
  // opening.
  Result<std::shared_ptr<PortalBus>> make_proxy() {
    if (!connection) {
      auto address = session_bus_address();
      if (!address) return fail(address.error());
      GError* raw = nullptr;
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw);
      ErrorPtr error(raw);
      if (c == nullptr) return fail(error_text(error.get()));
      connection.reset(c);
    }
    auto bus = std::make_shared<PortalBus>();
    bus->connection.reset(G_DBUS_CONNECTION(g_object_ref(connection.get())));
    bus->our_name = g_dbus_connection_get_unique_name(connection.get());
    return bus;
  }
};

namespace {

// Makes one call through the GLib thread and awaits its answer; for a
// request also its Response. Nothing when the limit passes; a cancellation
// of the awaiting task throws. Either way the call is then abandoned.
Task<std::optional<Result<Answer>>> call_portal(PortalInjector::Glib& glib,
                                                std::shared_ptr<PortalBus> bus, CallTarget target,
                                                std::string method, VariantPtr params,
                                                const GVariantType* reply_type,
                                                std::optional<std::string> request_token,
                                                std::chrono::steady_clock::duration limit) {
  auto call = std::make_shared<CallState>(co_await boost::asio::this_coro::executor);
  call->bus = bus;
  call->target = std::move(target);
  if (request_token) {
    call->is_request = true;
    call->expected_path = request_path(bus->our_name, *request_token);
  }
  auto shared_params = std::make_shared<VariantPtr>(std::move(params));
  glib.thread.invoke([&glib, call, method, shared_params, reply_type] {
    glib.start(call, method, *shared_params, reply_type);
  });
  // Whatever ends the wait, the GLib side lets go of the call.
  struct Abandon {
    PortalInjector::Glib& glib;
    std::shared_ptr<CallState> call;
    ~Abandon() {
      glib.thread.invoke([g = &glib, c = call] { g->abandon(c); });
    }
  } abandon{glib, call};
  co_return co_await call->done.wait_for(limit);
}

constexpr auto kNoLimit = std::chrono::hours(24);

VariantPtr options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key, value);
  return own(g_variant_builder_end(&b));
}

std::optional<std::string> lookup_string(GVariant* results, const char* key) {
  if (results == nullptr) return std::nullopt;
  VariantPtr value(g_variant_lookup_value(results, key, nullptr));
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::string(g_variant_get_string(value.get(), nullptr));
  }
  return std::nullopt;
}

// The unique bus name that owns the portal's name now.
Task<Result<std::string>> portal_owner(PortalInjector::Glib& glib, std::shared_ptr<PortalBus> bus) {
  auto owner = co_await call_portal(glib, bus, message_bus(), "GetNameOwner",
                                    own(g_variant_new("(s)", kPortalName)), G_VARIANT_TYPE("(s)"),
                                    std::nullopt, kNoLimit);
  if (!owner || !*owner) co_return fail(owner ? (*owner).error() : "no answer");
  const gchar* name = nullptr;
  g_variant_get((*owner)->reply.get(), "(&s)", &name);
  co_return std::string(name);
}

}  // namespace

std::filesystem::path portal_token_path() { return config_dir() / "portal-token"; }

std::optional<std::string> read_portal_token(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  constexpr const char* kSpace = " \t\n\r\f\v";
  const auto first = content->find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  const auto last = content->find_last_not_of(kSpace);
  return content->substr(first, last - first + 1);
}

Status write_portal_token(const std::filesystem::path& path, std::string_view token) {
  return replace_private_file(path, token);
}

PortalInjector::PortalInjector() : glib_(std::make_unique<Glib>()) {}

PortalInjector::~PortalInjector() {
  held_.reset();
  glib_.reset();
}

Task<Result<std::shared_ptr<PortalBus>>> PortalInjector::make_proxy() {
  auto made = std::make_shared<Oneshot<Result<std::shared_ptr<PortalBus>>>>(
      co_await boost::asio::this_coro::executor);
  glib_->thread.invoke([glib = glib_.get(), made] { made->set(glib->make_proxy()); });
  co_return co_await made->wait();
}

Task<Result<std::string>> PortalInjector::find_portal(std::shared_ptr<PortalBus> bus) {
  if (auto running = co_await portal_owner(*glib_, bus); running) co_return running;
  // Not running yet: the bus starts it. A portal that is slow to come up is
  // waited for (the delivery's own limit bounds the wait); one that cannot
  // be started is an error.
  auto started = co_await call_portal(*glib_, bus, message_bus(), "StartServiceByName",
                                      own(g_variant_new("(su)", kPortalName, 0u)),
                                      G_VARIANT_TYPE("(u)"), std::nullopt, kNoLimit);
  if (!started || !*started) co_return fail(started ? (*started).error() : "no answer");
  co_return co_await portal_owner(*glib_, bus);
}

// Asio allocates every coroutine frame with awaitable_frame_base's operator
// new and frees it with the same class's operator delete; inside they are
// std::aligned_alloc and std::free (or a thread's cache of frames), a matched
// pair. g++ 12 at -O2 inlines that operator new into this coroutine's ramp,
// down to the aligned_alloc call, but keeps the operator delete on the ramp's
// cold clean-up path a call (this unit has used up its inlining budget), and
// its -Wmismatched-new-delete then takes the aligned_alloc for the allocation
// that operator delete releases. The pair does not differ; only the warning,
// which knows nothing more here, is silenced, and only for this function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<PortalSession>> PortalInjector::open_portal_session() {
  auto proxy = co_await make_proxy();
  if (!proxy) co_return fail("portal: " + proxy.error());
  auto portal = co_await find_portal(*proxy);
  if (!portal) co_return fail("portal session: " + portal.error());
  auto bus = std::make_shared<PortalBus>();
  bus->connection.reset(G_DBUS_CONNECTION(g_object_ref((*proxy)->connection.get())));
  bus->portal_name = *portal;
  bus->our_name = (*proxy)->our_name;

  // CreateSession
  const std::string create_token = random_token();
  const auto create_options =
      options({{"handle_token", g_variant_new_string(create_token.c_str())},
               {"session_handle_token", g_variant_new_string(random_token().c_str())}});
  auto created = co_await call_portal(*glib_, bus, remote_desktop(*bus), "CreateSession",
                                      own(g_variant_new("(@a{sv})", create_options.get())),
                                      G_VARIANT_TYPE("(o)"), create_token, kNoLimit);
  if (!created || !*created) {
    co_return fail("portal session: " + (created ? (*created).error() : std::string("no answer")));
  }
  if ((*created)->code != 0) co_return fail("portal session: " + describe_code((*created)->code));
  auto session = lookup_string((*created)->results.get(), "session_handle");
  if (!session || !g_variant_is_object_path(session->c_str())) {
    co_return fail("portal session: the Response carried no valid session_handle");
  }

  // SelectDevices: keyboard only, kept until revoked, with the stored token.
  const auto stored = read_portal_token(portal_token_path());
  const std::string select_token = random_token();
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(select_token.c_str()));
  g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(1));
  if (stored) {
    g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(stored->c_str()));
  }
  g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));
  auto selected = co_await call_portal(*glib_, bus, remote_desktop(*bus), "SelectDevices",
                                       own(g_variant_new("(oa{sv})", session->c_str(), &b)),
                                       G_VARIANT_TYPE("(o)"), select_token, kNoLimit);
  if (!selected || !*selected) {
    co_return fail("portal select: " + (selected ? (*selected).error() : std::string("no answer")));
  }
  if ((*selected)->code != 0) co_return fail("portal select: " + describe_code((*selected)->code));

  // Start: the user may be asked; they have 20 s to answer.
  const std::string start_token = random_token();
  const auto start_options = options({{"handle_token", g_variant_new_string(start_token.c_str())}});
  auto started = co_await call_portal(
      *glib_, bus, remote_desktop(*bus), "Start",
      own(g_variant_new("(os@a{sv})", session->c_str(), "", start_options.get())),
      G_VARIANT_TYPE("(o)"), start_token, kPortalConsentLimit);
  if (!started) co_return fail("portal consent dialog was not answered");
  if (!*started) co_return fail("portal start: " + (*started).error());
  if ((*started)->code != 0) {
    co_return fail("portal permission denied: " + describe_code((*started)->code));
  }
  if (auto token = lookup_string((*started)->results.get(), "restore_token")) {
    (void)write_portal_token(portal_token_path(), *token);
  }
  co_await pause_for(kPortalSessionSettle);
  co_return PortalSession{bus, *session};
}
#pragma GCC diagnostic pop

Task<Status> PortalInjector::send_portal_key(const PortalSession& session, int32_t keycode,
                                             uint32_t state) {
  const auto no_options = options({});
  auto answer = co_await call_portal(
      *glib_, session.proxy, remote_desktop(*session.proxy), "NotifyKeyboardKeycode",
      own(g_variant_new("(o@a{sv}iu)", session.session.c_str(), no_options.get(), keycode, state)),
      nullptr, std::nullopt, kPortalKeyLimit);
  if (!answer) co_return fail("portal did not answer keycode " + std::to_string(keycode));
  if (!*answer) co_return fail("portal key: " + (*answer).error());
  co_await pause_for(kPortalKeyPause);
  co_return Status{};
}

Task<Status> PortalInjector::send_paste_keys(const PortalSession& session, bool with_shift) {
  struct Event {
    int32_t keycode;
    uint32_t state;
    bool shift_only;
  };
  static constexpr Event kEvents[] = {
      {kKeyLeftCtrl, 1, false}, {kKeyLeftShift, 1, true}, {kKeyV, 1, false},
      {kKeyV, 0, false},        {kKeyLeftShift, 0, true}, {kKeyLeftCtrl, 0, false},
  };
  for (const auto& e : kEvents) {
    if (e.shift_only && !with_shift) continue;
    auto sent = co_await send_portal_key(session, e.keycode, e.state);
    if (!sent) co_return sent;  // nothing more is sent, not even releases
  }
  co_return Status{};
}

Task<Status> PortalInjector::paste_via_portal(bool with_shift) {
  if (!co_await lock_.lock_within(kPortalLockWait)) {
    co_return fail("portal busy (previous request never finished)");
  }
  AsyncLockHold hold(lock_);
  if (!held_) {
    write_diagnostic_line("[tellanvoss] opening portal session\u2026");
    auto opened = co_await open_portal_session();
    if (!opened) co_return fail(opened.error());
    held_ = std::move(*opened);
    write_diagnostic_line("[tellanvoss] portal session ready");
  }
  // Cut off during the keys (the caller gives up), the session stays held;
  // only a failed or unanswered key event discards it.
  auto sent = co_await send_paste_keys(*held_, with_shift);
  if (!sent) {
    held_.reset();
    co_return sent;
  }
  co_return Status{};
}

}  // namespace tv
