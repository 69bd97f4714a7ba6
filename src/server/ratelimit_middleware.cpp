#include "server/ratelimit_middleware.h"

#include "logger/log.h"
#include "utils/flags.h"

namespace server {

utils::Duration rateLimitInterval = utils::kSecond;
std::int64_t rateLimitSize = 100;
bool useRatelimit = false;

void DeclareFlags() {
  auto& app = utils::CommandLine();
  utils::AddDurationFlag(app, "--rate_limit_interval", rateLimitInterval, "rate limit interval");
  app.add_option("--rate_limit_size", rateLimitSize, "rate limit size")->capture_default_str();
  app.add_flag("--use_ratelimit", useRatelimit, "use rate limit");
}

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  auto& log = logger::Log();
  log.Info("ratelimit middleware init");
  log.Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
             utils::FormatDuration(rateLimitInterval), rateLimitSize);
  if (!limiter) {
    log.Warn("The metrics path is not rate-limited: the rate limiter could not be built");
    return [](Request&) {};
  }
  return [limiter](Request& r) {
    if (auto ok = limiter->Get(); !ok) {
      r.Error = ok.error();
      r.Fail(429);
    }
  };
}

}  // namespace server
