/*
 * Tests reading socket configuration from YAML and discovering sockets on disk. On success,
 * LoadConfigFromFile replaces the Sockets and SocketTypes maps. A parse failure leaves Sockets
 * empty, and a file that cannot be opened leaves the config as it was. DomainSegment accepts only
 * a pattern whose single {domain} is a whole path segment, and Discover expands such patterns into
 * a domain-to-path map.
 */
#include "metrics/socket_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

TEST(SocketConfig, LoadCases) {
  // mkdtemp replaces the Xs and creates a private directory. Every case rewrites the same c.yaml
  // there.
  char tmpl[] = "/tmp/velkor-sock-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // An empty file and unrelated keys give empty maps. A scalar such as 5 is kept as the string
  // "5", and unknown type names like weird are kept. A list, a bare scalar or a nested list in
  // place of a map is refused, as is broken YAML.
  struct Case {
    const char* yaml;
    bool ok;
    metrics::SocketMap sockets, types;
  } cases[] = {
      {"", true, {}, {}},
      {"port: 8080\naddress: x\n", true, {}, {}},
      {"sockets:\n  a: /run/a.sock\n  b: 127.0.0.1:1717\nsocket_types:\n  a: unix\n  c: weird\n",
       true,
       {{"a", "/run/a.sock"}, {"b", "127.0.0.1:1717"}},
       {{"a", "unix"}, {"c", "weird"}}},
      {"sockets:\n  n: 5\n", true, {{"n", "5"}}, {}},
      {"sockets:\n  - a\n  - b\n", false, {}, {}},
      {"sockets: text\n", false, {}, {}},
      {"sockets:\n  a: [1]\n", false, {}, {}},
      {"sockets: {a: [unclosed\n", false, {}, {}},
      {"- just a list\n", false, {}, {}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/c.yaml") << c.yaml;
    metrics::Config cfg;
    cfg.Sockets = {{"stale", "/left/over"}};  // every attempt starts from fresh maps
    auto r = metrics::LoadConfigFromFile(dir + "/c.yaml", cfg);
    EXPECT_EQ(r.has_value(), c.ok) << c.yaml;
    if (r) {
      EXPECT_EQ(cfg.Sockets, c.sockets) << c.yaml;
      EXPECT_EQ(cfg.SocketTypes, c.types) << c.yaml;
    } else {
      // Every parse failure carries the same prefix, whatever the cause.
      EXPECT_TRUE(r.error().What().starts_with("failed to parse config file: "))
          << r.error().What();
      // A failed parse does not keep the stale entry that was set before loading.
      EXPECT_TRUE(cfg.Sockets.empty()) << c.yaml;
    }
  }
  metrics::Config cfg;
  cfg.Sockets = {{"kept", "/x"}};
  auto missing = metrics::LoadConfigFromFile(dir + "/nope.yaml", cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "failed to read config file: open " + dir + "/nope.yaml: No such file or directory");
  EXPECT_EQ(cfg.Sockets.size(), 1u);  // a file that cannot be read changes nothing
  std::filesystem::remove_all(dir);
}

// Discovery patterns: {domain} once, as a whole segment; glob characters
// elsewhere; the segment's text is the domain.
TEST(SocketConfig, DiscoveryPatterns) {
  // The index counts segments after splitting on "/". A leading slash makes segment 0 empty, so in
  // /run/uwsgi/app/{domain}/stats.sock the segments are "", run, uwsgi, app and {domain}, which
  // gives 4.
  struct Case {
    const char* pattern;
    std::optional<std::size_t> segment;
  } cases[] = {
      {"/run/uwsgi/app/{domain}/stats.sock", 4},
      {"/run/{domain}", 2},
      {"{domain}/stats.sock", 0},
      {"/run/*/{domain}.d/stats", std::nullopt},  // not a whole segment
      {"/run/x{domain}/s", std::nullopt},
      {"/run/{domain}/{domain}/s", std::nullopt},  // twice
      {"/run/app/stats.sock", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::DomainSegment(c.pattern), c.segment) << c.pattern;
  metrics::Config cfg;
  // Decoding applies the same rule as DomainSegment, so the whole configuration is refused for one
  // pattern with {domain} embedded in a segment. The quoted valid pattern is accepted.
  EXPECT_FALSE(metrics::DecodeSocketConfig("discover: [/run/x{domain}/s]\n", cfg));
  ASSERT_TRUE(metrics::DecodeSocketConfig("discover: [\"/run/{domain}/s\"]\n", cfg));
  EXPECT_EQ(cfg.Discover, std::vector<std::string>{"/run/{domain}/s"});

  char tmpl[] = "/tmp/velkor-discover-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  // Five files: two stats sockets under a, one under b, one under a directory with a colon in its
  // name, and a file that does not match stats.sock.
  for (const char* p : {"a/one/stats.sock", "b/two/stats.sock", "a/two/stats.sock",
                        "a/we:ird/stats.sock", "a/three/other"}) {
    std::filesystem::create_directories((dir / p).parent_path());
    std::ofstream(dir / p);
  }
  // The second pattern's [ab] also matches b/two/stats.sock. Because the first pattern already
  // found two under a, that path is the one kept. The directory with a colon is skipped, and three
  // has no stats.sock.
  auto found = metrics::Discover(
      {(dir / "a/{domain}/stats.sock").string(), (dir / "[ab]/{domain}/stats.sock").string()});
  metrics::SocketMap want = {{"one", (dir / "a/one/stats.sock").string()},
                             {"two", (dir / "a/two/stats.sock").string()}};
  EXPECT_EQ(found, want);  // the first pattern wins; a path with a colon is passed over
  std::filesystem::remove_all(dir);
}

}  // namespace
