// The real operations behind CoreServices.
#include "core/core.h"
#include "engine/discovery.h"
#include "engine/transcriber.h"
#include "paste/delivery.h"

namespace tv {

CoreServices default_core_services(Runtime& rt) {
  CoreServices s;
  // The Runtime is captured by reference, here and in deliver, so it must outlive the returned
  // services.
  s.transcribe = [&rt](std::filesystem::path wav, std::string model, uint64_t seconds) {
    return run_transcriber(rt, std::move(wav), std::move(model), seconds);
  };
  // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
  // std::function holding it must stay alive until the body has read rt.
  s.deliver = [&rt](std::string text, bool paste, bool restore,
                    bool with_shift) -> Task<Result<std::string>> {
    auto delivery = deliver_text(rt, std::move(text), paste, restore, with_shift);
    Result<Delivered> outcome = co_await std::move(delivery);
    if (!outcome) co_return fail(outcome.error());
    co_return std::string(delivered_name(*outcome));
  };
  s.find_python = [] { return find_python(); };
  s.model_is_cached = [](const std::string& model) { return model_is_cached(model); };
  s.now = [] { return Clock::now(); };
  return s;
}

CorePtr make_core(Runtime& rt, std::shared_ptr<AppHandle> app, Settings settings,
                  CoreServices services) {
  CoreServices real = default_core_services(rt);
  // Each slot is filled on its own: a caller that supplies only `now` keeps that clock and gets
  // the other four real operations.
  if (!services.transcribe) services.transcribe = std::move(real.transcribe);
  if (!services.deliver) services.deliver = std::move(real.deliver);
  if (!services.find_python) services.find_python = std::move(real.find_python);
  if (!services.model_is_cached) services.model_is_cached = std::move(real.model_is_cached);
  if (!services.now) services.now = std::move(real.now);
  return std::make_shared<Core>(rt, std::move(app), std::move(settings), std::move(services));
}

}  // namespace tv
