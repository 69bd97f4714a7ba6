/*
 * Checks the argument validation in ratelimit::NewRateLimiter and the token behaviour of the
 * limiter it returns. The limiter starts with limit tokens, each Get takes one, and Get on an
 * empty limiter fails with ErrRateLimited.
 */
#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// With both arguments zero, the limit error is the one reported, so the limit is checked before
// the interval. A negative interval yields invalid limit, and a negative limit also fails.
TEST(RateLimiter, ConstructionErrorsInTheirOrder) {
  auto both = ratelimit::NewRateLimiter(0, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().What(), "limit must be greater than zero");
  auto interval = ratelimit::NewRateLimiter(-utils::kSecond, 5);
  ASSERT_FALSE(interval);
  EXPECT_EQ(interval.error().What(), "invalid limit");
  EXPECT_FALSE(ratelimit::NewRateLimiter(utils::kSecond, -1));
}

TEST(RateLimiter, StartsFullAndRefusesWhenEmpty) {
  // A 1000-hour interval keeps any refill from happening during the test, so the fourth Get finds
  // no token.
  auto l = ratelimit::NewRateLimiter(1000 * utils::kHour, 3);
  ASSERT_TRUE(l);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*l)->Get());
  auto r = (*l)->Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ratelimit::ErrRateLimited);
  EXPECT_EQ(r.error().What(), "rate limited");
}

}  // namespace

TEST(RateLimiter, LargestIntervalNeitherOverflowsNorRefills) {
  // An overflowed deadline lies in the past: the refill loop would spin and
  // the taken token would be back at once.
  auto l = ratelimit::NewRateLimiter(std::numeric_limits<utils::Duration>::max(), 1);
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->Get());
  // The sleep gives a spinning refill, if one happened, time to put the token back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((*l)->Tokens(), 0);
  EXPECT_FALSE((*l)->Get());
}
