#pragma once
#include <cstdint>
#include <memory>

#include "ratelimit/ratelimit.h"
#include "server/request.h"
#include "utils/duration.h"

namespace server {

// Flag values.
extern utils::Duration rateLimitInterval;  // --rate_limit_interval, 1s
extern std::int64_t rateLimitSize;         // --rate_limit_size, 100
extern bool useRatelimit;                  // --use_ratelimit

// Start-up step: declares the three rate-limit flags.
void DeclareFlags();

// Refuses a request with 429 "rate limited" when the limiter has no token.
// Without a limiter (it could not be built) every request passes.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace server
