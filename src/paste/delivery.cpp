#include "paste/delivery.h"

#include <exception>

#include "common/async_wait.h"
#include "common/diagnostic.h"

namespace tv {
namespace {

// One clipboard operation on the cached connection, under its lock; the
// connection is opened by the first operation that needs it.
template <class T>
Result<T> with_clipboard(TextDelivery& state,
                         const std::function<Result<T>(ClipboardConnection&)>& operation) {
  std::lock_guard lock(state.clipboard_mutex);
  if (!state.clipboard) {
    auto opened = state.open_clipboard();
    if (!opened) return fail("clipboard: " + opened.error());
    state.clipboard = std::move(*opened);
  }
  auto result = operation(*state.clipboard);
  if (!result) return fail("clipboard: " + result.error());
  return result;
}

// Runs the blocking XTEST typing on the blocking pool and awaits it without
// holding a worker; when the wait is given up the typing still runs to its
// end and its result is dropped.
Task<Status> run_xtest(Runtime& rt, std::function<Status(bool)> xtest, bool with_shift) {
  auto job = [xtest = std::move(xtest), with_shift] { return xtest(with_shift); };
  Status dropped = fail("the runtime cancelled the XTEST task before it ran");
  auto typed = run_posted(rt.blocking_executor(), std::move(job), std::move(dropped));
  co_return co_await std::move(typed);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::string_view delivered_name(Delivered d) {
  return d == Delivered::Pasted ? "pasted" : "copied";
}

TextDelivery& process_text_delivery() {
  // Lives until the process ends; never destroyed, so its threads and
  // connections stay up for anything still running at exit.
  static TextDelivery* const state = std::make_unique<TextDelivery>().release();
  return *state;
}

Task<Status> inject_paste_keys(Runtime& rt, TextDelivery& state, bool with_shift) {
  if (!state.xtest_only.load()) {
    auto portal = co_await state.portal.paste_via_portal(with_shift);
    if (portal) co_return Status{};
    write_diagnostic_line("[tellanvoss] portal injection failed (" + portal.error() +
                          "); trying XTEST");
    state.xtest_only.store(true);
  }
  co_return co_await run_xtest(rt, state.xtest, with_shift);
}

Task<Result<Delivered>> deliver_text(Runtime& rt, std::string text, bool paste, bool restore,
                                     bool with_shift) {
  return deliver_text(rt, process_text_delivery(), std::move(text), paste, restore, with_shift);
}

Task<Result<Delivered>> deliver_text(Runtime& rt, TextDelivery& state, std::string text, bool paste,
                                     bool restore, bool with_shift) {
  // 1. What the clipboard holds now; any failure means there is nothing to
  // put back.
  auto previous =
      with_clipboard<std::string>(state, [](ClipboardConnection& c) { return c.read_text(); });
  // 2. Our text.
  auto set =
      with_clipboard<void>(state, [&text](ClipboardConnection& c) { return c.write_text(text); });
  if (!set) co_return fail(set.error());
  if (!paste) co_return Delivered::Copied;

  co_await pause_for(kPastePause);
  Task<Status> injection = state.inject_override ? state.inject_override(with_shift)
                                                 : inject_paste_keys(rt, state, with_shift);
  Status injected;
  std::exception_ptr broken;
  try {
    auto finished = co_await with_timeout(std::move(injection), kPasteLimit);
    if (finished) {
      injected = std::move(*finished);
    } else {
      injected = fail("paste injection timed out after " +
                      std::to_string(std::chrono::seconds(kPasteLimit).count()) + "s");
    }
  } catch (...) {
    broken = std::current_exception();
  }
  if (broken) {
    // Our caller gave the delivery up: end here, without a result and
    // without a message.
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(broken);
    injected = fail(exception_text(broken));
  }
  if (!injected) {
    write_diagnostic_line("[tellanvoss] paste injection unavailable: " + injected.error());
    co_return Delivered::Copied;
  }
  if (previous && restore) {
    co_await pause_for(kRestoreDelay);
    (void)with_clipboard<void>(
        state, [&previous](ClipboardConnection& c) { return c.write_text(*previous); });
  }
  co_return Delivered::Pasted;
}

}  // namespace tv
