#pragma once
// A token bucket: starts full, loses one token per admitted request and gains
// one per refill interval, never more than its capacity.
//
// Thread safety: Get may be called from any number of threads at once; taking
// and adding a token are each one atomic step, and neither side ever waits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "utils/duration.h"
#include "utils/error.h"

namespace ratelimit {

// The shared refusal and construction errors.
extern const utils::Error ErrRateLimited;       // "rate limited"
extern const utils::Error ErrLimitNotPositive;  // "limit must be greater than zero"
extern const utils::Error ErrInvalidLimit;      // "invalid limit"

class RateLimiter {
 public:
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  ~RateLimiter() = default;  // the refill thread stops with the limiter

  // No error when a token was taken, ErrRateLimited when the bucket is empty.
  [[nodiscard]] utils::Result<> Get();

  std::int64_t Tokens() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  friend utils::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(utils::Duration, std::int64_t);
  RateLimiter(utils::Duration interval, std::int64_t size);
  void startRefreshTokens(std::stop_token stop);  // the refill loop: one token per limit_
  bool tryPut();

  std::atomic<std::int64_t> tokens_;
  const std::int64_t capacity_;
  const utils::Duration limit_;  // the refill interval, not a count
  std::jthread ticker_;  // last member: starts after the bucket is filled
};

// The size test comes first, so a call where both values are bad reports it.
[[nodiscard]] utils::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval,
                                                                         std::int64_t size);

}  // namespace ratelimit
