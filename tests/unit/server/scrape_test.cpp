// What a scrape request asks for: the deadline from Prometheus's time-out
// header, and the values of a query parameter.
#include <gtest/gtest.h>

#include "server/mux.h"
#include "server/server.h"

namespace {

using namespace std::chrono_literals;

TEST(ScrapeOf, DeadlineFromTheTimeoutHeader) {
  struct Case {
    std::string header;  // empty: no header
    utils::Duration offset;
    std::optional<std::chrono::milliseconds> after;  // deadline - received
  };
  const utils::Duration half = 500 * utils::kMillisecond;
  for (const auto& c : std::vector<Case>{
           {"10", half, 9500ms},
           {"2.5", half, 2000ms},
           {" 2 ", 0, 2000ms},
           // No room for the margin: the time-out itself.
           {"0.4", half, 400ms},
           {"0.5", half, 500ms},
           // Never shorter for a longer time-out: the margin, until the
           // time-out less the margin is longer.
           {"0.6", half, 500ms},
           {"0.9", half, 500ms},
           {"1", half, 500ms},
           {"1.2", half, 700ms},
           {"", half, std::nullopt},
           {"soon", half, std::nullopt},
           {"2s", half, std::nullopt},
           {"0", half, std::nullopt},
           {"-3", half, std::nullopt},
           {"nan", half, std::nullopt},
           {"inf", half, std::nullopt},
           {"1e300", half, std::nullopt},
       }) {
    server::HttpRequest r;
    r.received = std::chrono::steady_clock::time_point(100s);
    if (!c.header.empty()) r.headers = {{"x-prometheus-scrape-timeout-seconds", c.header}};
    auto scrape = server::ScrapeOf(r, c.offset);
    ASSERT_EQ(scrape.deadline.has_value(), c.after.has_value()) << c.header;
    if (c.after) {
      EXPECT_EQ(*scrape.deadline - r.received, *c.after) << c.header;
    }
  }
}

TEST(QueryValues, DecodesAndRefusesMalformedQueries) {
  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    std::optional<V> values;
  };
  for (const auto& c : std::vector<Case>{
           {"", V{}},
           {"domain=a", V{"a"}},
           {"x=1&domain=a%2Fb&&domain=c+d", V{"a/b", "c d"}},
           {"domain", V{""}},
           {"domain=", V{""}},
           {"Domain=a&domains=b", V{}},
           {"do%6Dain=a", V{"a"}},
           {"domain=%zz", std::nullopt},
           {"domain=%4", std::nullopt},
           {"domain=a;b", std::nullopt},
       }) {
    EXPECT_EQ(server::QueryValues(c.query, "domain"), c.values) << c.query;
  }
}

}  // namespace
