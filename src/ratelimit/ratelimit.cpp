#include "ratelimit/ratelimit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ratelimit {

const utils::Error ErrRateLimited("rate limited");
const utils::Error ErrLimitNotPositive("limit must be greater than zero");
const utils::Error ErrInvalidLimit("invalid limit");

utils::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval,
                                                           std::int64_t size) {
  if (size <= 0) return std::unexpected(ErrLimitNotPositive);
  if (interval <= 0) return std::unexpected(ErrInvalidLimit);
  return std::unique_ptr<RateLimiter>(new RateLimiter(interval, size));
}

RateLimiter::RateLimiter(utils::Duration interval, std::int64_t size)
    : tokens_(size),  // starts full
      capacity_(size),
      limit_(interval),
      ticker_([this](std::stop_token st) { startRefreshTokens(st); }) {}

utils::Result<> RateLimiter::Get() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return {};
  }
  return std::unexpected(ErrRateLimited);
}

bool RateLimiter::tryPut() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;  // full: this tick adds nothing and nothing is owed
}

void RateLimiter::startRefreshTokens(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // An interval near the largest duration would overflow the clock
  // arithmetic below; fifty years is as good as for ever and leaves room.
  constexpr utils::Duration kLongest = 50LL * 365 * 24 * utils::kHour;
  const auto period = std::chrono::nanoseconds(std::min(limit_, kLongest));
  auto next = Clock::now() + period;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    if (cv.wait_until(lock, stop, next, [] { return false; }); stop.stop_requested()) return;
    tryPut();
    // Ticks missed while busy merge into this one, as a periodic timer's do.
    auto now = Clock::now();
    next += period;
    if (next <= now) next = now + period - (now - next) % period;
  }
}

}  // namespace ratelimit
