// The real operations behind CoreServices.
#include "core/core.h"
#include "engine/discovery.h"
#include "engine/transcriber.h"
#include "paste/delivery.h"

namespace tv {

CoreServices default_core_services(Runtime& rt) {
  CoreServices s;
  s.transcribe = [&rt](std::filesystem::path wav, std::string model, uint64_t seconds) {
    return run_transcriber(rt, std::move(wav), std::move(model), seconds);
  };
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

}  // namespace tv
