/*
 * Builds the metrics path's middleware, which takes one limiter token per request and refuses the
 * request with 429 when none is left.
 */
#include "server/ratelimit_middleware.h"

#include "logger/log.h"

namespace server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval,
                      std::int64_t size) {
  auto& log = logger::Log();
  log.Info("ratelimit middleware init");
  // The line break at the end is kept on purpose.
  log.Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
             utils::FormatDuration(interval), size);
  if (!limiter) {
    log.Warn("The metrics path is not rate-limited: the rate limiter could not be built");
    return [](Request&) {};
  }
  // The lambda holds its own copy of the shared pointer, so the limiter lives as long as the
  // middleware does.
  return [limiter](Request& r) {
    if (auto ok = limiter->Get(); !ok) {
      r.Error = ok.error();
      r.Fail(429);
    }
  };
}

}  // namespace server
