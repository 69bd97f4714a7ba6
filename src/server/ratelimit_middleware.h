#pragma once
#include <cstdint>
#include <memory>

#include "ratelimit/ratelimit.h"
#include "server/request.h"
#include "utils/duration.h"

namespace server {

// Refuses a request with 429 "rate limited" when the limiter has no token.
// Without a limiter (it could not be built) every request passes. The
// interval and size are the flags' values, for the debug line.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval,
                      std::int64_t size);

}  // namespace server
