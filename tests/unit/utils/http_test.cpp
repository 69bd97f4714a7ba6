/*
 * Checks that ValidateURI accepts only the http and https schemes, in either letter case. It also
 * checks that each refusal's message begins with the check that failed.
 */
#include "utils/http.h"

#include <gtest/gtest.h>

namespace {

TEST(ValidateURI, AcceptsOnlyHttpAndHttps) {
  // IPv6 hosts, ports, paths and queries pass once the scheme is allowed.
  for (const char* ok :
       {"http://localhost:9090/stats", "HTTPS://example.org", "http://[::1]:80/x?y"})
    EXPECT_TRUE(utils::ValidateURI(ok)) << ok;

  // The text before the first colon is read as the scheme, so "localhost:9090" is refused by
  // scheme rather than by format, and a bare path has an empty scheme.
  struct Case {
    const char* uri;
    const char* error;
  } bad[] = {
      {"ftp://host/x", "unsupported scheme: ftp"},
      {"/just/a/path", "unsupported scheme: "},
      {"", "invalid URI format: parse \"\": empty url"},
      {"localhost:9090", "unsupported scheme: localhost"},
      {"no scheme here", "invalid URI format: parse \"no scheme here\": invalid URI for request"},
  };
  for (const auto& c : bad) {
    auto r = utils::ValidateURI(c.uri);
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().What(), c.error);
  }
  // The parse error stays reachable as the cause.
  auto r = utils::ValidateURI("");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->What(), "parse \"\": empty url");
}

}  // namespace
