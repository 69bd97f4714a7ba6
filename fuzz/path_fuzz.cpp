// Request targets and the multiplexer: cleaning is idempotent, so a redirect
// to the clean path never redirects again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/mux.h"

// Targets ParseTarget refuses are skipped; for the rest, cleaning an already cleaned path must
// give it back unchanged, or a redirect to it could redirect again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  server::HttpRequest r;
  if (!server::ParseTarget(target, r)) return 0;
  std::string clean = server::CleanPath(r.path);
  if (server::CleanPath(clean) != clean) __builtin_trap();
  // The mux is built once and shared by every input; its routes include "/" beside the fixed
  // paths.
  static auto mux = [] {
    auto m = std::make_shared<server::ServeMux>();
    auto h = std::make_shared<server::HandlerFunction>(
        [](server::ResponseWriter& w, const server::HttpRequest&) { w.Write("x"); });
    m->Handle("/healthz", h);
    m->Handle("/metrics", h);
    m->Handle("/", h);
    m->Handle("/favicon.ico", h);
    return m;
  }();
  auto route = mux->Resolve(r.path);
  // A redirect must lead somewhere that resolves to a handler, and a route with no redirect must
  // carry a handler itself, so every parsed path ends in a handler within one redirect.
  if (!route.redirect.empty() && !mux->Resolve(route.redirect).handler) __builtin_trap();
  if (route.redirect.empty() && !route.handler) __builtin_trap();
  return 0;
}
