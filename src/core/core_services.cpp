// The real operations behind CoreServices.
#include "core/core.h"
#include "engine/discovery.h"
#include "engine/transcriber.h"

namespace tv {

CoreServices default_core_services(Runtime& rt) {
  CoreServices s;
  s.transcribe = [&rt](std::filesystem::path wav, std::string model, uint64_t seconds) {
    return run_transcriber(rt, std::move(wav), std::move(model), seconds);
  };
  s.deliver = [](std::string, bool, bool, bool) -> Task<Result<std::string>> {
    co_return fail("clipboard: text delivery is not available");
  };
  s.find_python = [] { return find_python(); };
  s.model_is_cached = [](const std::string& model) { return model_is_cached(model); };
  s.now = [] { return Clock::now(); };
  return s;
}

}  // namespace tv
