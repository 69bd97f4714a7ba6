#include "metrics/socket_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(SocketConfig, LoadCases) {
  char tmpl[] = "/tmp/velkor-sock-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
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
      EXPECT_TRUE(r.error().What().starts_with("failed to parse config file: "))
          << r.error().What();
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

}  // namespace
