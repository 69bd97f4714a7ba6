/*
 * Tests how the exporter's configuration is built from YAML text, flags and defaults. DecodeConfig
 * overlays a text onto an existing Config, so each case starts from a copy of DefaultConfig and
 * compares the result with the defaults plus the case's own edit. DecodeSettings and Unpack read
 * the scrape keys apart from the file's own keys, and ReadOptions combines flags, file and
 * defaults and then checks limits on the result. UnpackTest points the process-wide logger at the
 * capture output for its tests and gives it back to stderr afterwards.
 */
#include "exporter/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../capture_log.h"

namespace {

using exporter::Config;
using exporter::DecodeConfig;

// A case whose decode fails may still change fields: with "port: abc" the decode fails, yet
// address is applied. A syntax error, by contrast, leaves every field alone.
TEST(ConfigOverlay, Cases) {
  const Config& d = exporter::DefaultConfig();
  struct Case {
    const char* name;
    const char* yaml;
    bool ok;
    // Builds the wanted Config from a copy of the defaults; an empty lambda means every compared
    // field must keep its default value.
    std::function<void(Config&)> expect;  // applied to the defaults
  } cases[] = {
      {"empty file", "", true, [](Config&) {}},
      {"only port", "port: 9117\n", true, [](Config& c) { c.Port = 9117; }},
      {"exact key names", "metricspath: /other\nMetricsPath: /x\n", true, [](Config&) {}},
      {"metricsPath", "metricsPath: /stats\n", true, [](Config& c) { c.MetricsPath = "/stats"; }},
      {"other readers' keys", "sockets:\n  a: /tmp/a.sock\nscrape_uri: http://x\n", true,
       [](Config&) {}},
      {"empty value zeroes", "port:\naddress:\n", true,
       [](Config& c) {
         c.Port = 0;
         c.Address = "";
       }},
      {"empty log empties all four", "log:\n", true, [](Config& c) { c.Logging = {}; }},
      {"max_age duration", "log:\n  max_age: 72h\n", true,
       [](Config& c) { c.Logging.MaxAge = 72 * utils::kHour; }},
      {"max_age nanoseconds", "log:\n  max_age: 3600\n", true,
       [](Config& c) { c.Logging.MaxAge = 3600; }},
      {"partial log section keeps the rest", "log:\n  level: info\n", true,
       [](Config& c) { c.Logging.Level = "info"; }},
      {"wrong type still applies the other keys", "port: abc\naddress: 0.0.0.0\n", false,
       [](Config& c) { c.Address = "0.0.0.0"; }},
      {"quoted port is text", "port: \"8080\"\n", false, [](Config&) {}},
      {"huge number", "port: 99999999999999999999999\n", false, [](Config&) {}},
      {"log as a list", "log: [1, 2]\n", false, [](Config&) {}},
      {"syntax error changes nothing", "port: 1\naddress: [unclosed\n", false, [](Config&) {}},
      {"top level list", "- a\n- b\n", false, [](Config&) {}},
      {"only the first document", "port: 1\n---\nport: 2\n", true, [](Config& c) { c.Port = 1; }},
      {"anchors and aliases", "base: &b /m\nmetricsPath: *b\n", true,
       [](Config& c) { c.MetricsPath = "/m"; }},
      {"binary junk", "\x01\x02\xff\xfe: \x80\n", false, [](Config&) {}},
      {"bad duration", "log:\n  max_age: soon\n", false, [](Config&) {}},
  };
  for (const auto& c : cases) {
    // Starting from the defaults makes the overlay visible: any key that is absent from the YAML
    // must leave its field exactly as DefaultConfig has it.
    Config got = d;
    auto r = DecodeConfig(c.yaml, got);
    // The error text is appended only when r failed, so a passing case never touches r.error().
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().What());
    Config want = d;
    c.expect(want);
    // Only these seven fields are compared; a key that sets any other field goes unchecked by this
    // table.
    EXPECT_EQ(got.Port, want.Port) << c.name;
    EXPECT_EQ(got.Address, want.Address) << c.name;
    EXPECT_EQ(got.MetricsPath, want.MetricsPath) << c.name;
    EXPECT_EQ(got.Logging.Level, want.Logging.Level) << c.name;
    EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath) << c.name;
    EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize) << c.name;
    EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge) << c.name;
  }
}

// The front door's and the deadline's durations: a bare integer would be
// nanoseconds (header_timeout: 10 would drop every client), so it is refused
// with the key named; the log's max_age keeps reading one (see above).
TEST(ConfigOverlay, NewDurationKeysNeedAUnit) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
    // A pointer to a Duration member lets one loop check a different field per case, read back as
    // got.*c.field.
    utils::Duration Config::*field;
    utils::Duration want;
  } cases[] = {
      {"header_timeout: 10\n", "line 1: header_timeout: a duration needs a unit, as in 10s",
       &Config::HeaderTimeout, 10 * utils::kSecond},
      {"idle_timeout: 60\n", "idle_timeout: a duration needs a unit", &Config::IdleTimeout,
       60 * utils::kSecond},
      {"write_timeout: 30\n", "write_timeout: a duration needs a unit", &Config::WriteTimeout,
       30 * utils::kSecond},
      {"port: 1\nscrape_timeout_offset: 500\n", "line 2: scrape_timeout_offset: a duration",
       &Config::ScrapeTimeoutOffset, 500 * utils::kMillisecond},
      {"header_timeout: 2s\n", "", &Config::HeaderTimeout, 2 * utils::kSecond},
      {"scrape_timeout_offset: 0\n", "", &Config::ScrapeTimeoutOffset, 0},
      {"write_timeout: \"30\"\n", "missing unit in duration", &Config::WriteTimeout,
       30 * utils::kSecond},
  };
  for (const auto& c : cases) {
    Config got = exporter::DefaultConfig();
    auto r = DecodeConfig(c.yaml, got);
    // The field is checked whether or not the decode is refused, so a refused case also fixes what
    // the field holds afterwards, for example 10 * kSecond after "header_timeout: 10".
    EXPECT_EQ(got.*c.field, c.want) << c.yaml;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.yaml << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.yaml;
      // A substring match, so a case's error need only be a piece of the message, with or without
      // its "line N:" prefix.
      EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
    }
  }
}

TEST(ConfigOverlay, DeepNestingIsAnErrorNotACrash) {
  // 100000 unclosed brackets must give an error return rather than exhaust the stack, and Port
  // must stay at its default of 8080.
  std::string deep(100000, '[');
  Config c = exporter::DefaultConfig();
  EXPECT_FALSE(DecodeConfig("log: " + deep, c));
  EXPECT_EQ(c.Port, 8080);
}

TEST(Settings, DecodeAndEndOfInput) {
  Config s;
  // The port key in the same text does not make the decode fail.
  ASSERT_TRUE(exporter::DecodeSettings("scrape_uri: http://x\ninsecure: true\nport: 1\n", s, true));
  EXPECT_EQ(s.ScrapeUri, "http://x");
  EXPECT_TRUE(s.Insecure);
  // Only a text without any document is the end of input; an empty
  // document is an empty mapping.
  for (const char* none : {"", "# only a comment\n", "\n  \n# a\n"}) {
    auto eof = exporter::DecodeSettings(none, s, true);
    ASSERT_FALSE(eof) << none;
    EXPECT_EQ(eof.error().What(), "EOF");
  }
  for (const char* empty : {"---\n", "~\n", "null\n", "--- # start\n"})
    EXPECT_TRUE(exporter::DecodeSettings(empty, s, true)) << empty;
  EXPECT_EQ(s.ScrapeUri, "http://x");
  // "maybe" is not a boolean, so the decode fails.
  EXPECT_FALSE(exporter::DecodeSettings("insecure: maybe\n", s, true));
}

TEST(Flags, FillTheirFieldsInEveryWrittenForm) {
  // Mixes the written forms: a value attached to a short flag, a bare boolean, --key=value, and a
  // value in the next argument; "1m30s" reads as 90 seconds.
  auto p = exporter::ParseFlags(
      "velkor", {"-shttp://a", "--insecure", "--config=/tmp/c.yaml", "--rate_limit_interval",
                 "1m30s", "--rate_limit_size=7", "--use_ratelimit"});
  // An exitStatus of -1 means parsing did not ask the program to stop; text holds any message.
  ASSERT_EQ(p.exitStatus, -1) << p.text;
  EXPECT_EQ(p.flags.ScrapeUri, "http://a");
  EXPECT_TRUE(p.flags.Insecure);
  EXPECT_EQ(p.flags.ConfigFile, "/tmp/c.yaml");
  EXPECT_EQ(p.flags.RateLimitInterval, 90 * utils::kSecond);
  EXPECT_EQ(p.flags.RateLimitSize, 7);
  EXPECT_TRUE(p.flags.UseRatelimit);

  // With no arguments, every flag keeps its built-in default.
  auto d = exporter::ParseFlags("velkor", {});
  EXPECT_EQ(d.flags.ConfigFile, exporter::kDefaultConfigPath);
  EXPECT_EQ(d.flags.RateLimitInterval, utils::kSecond);
  EXPECT_EQ(d.flags.RateLimitSize, 100);
  EXPECT_FALSE(d.flags.UseRatelimit);

  // A bad duration gives exit status 1 and a message that starts with the program name passed in.
  auto bad = exporter::ParseFlags("vk", {"--rate_limit_interval", "soon"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_TRUE(bad.text.starts_with("vk: error: ")) << bad.text;
  EXPECT_TRUE(bad.text.ends_with(", try --help\n")) << bad.text;
}

TEST(Defaults, AreThoseOfTheTable) {
  const Config& d = exporter::DefaultConfig();
  EXPECT_EQ(d.Logging.Level, "debug");
  EXPECT_EQ(d.Logging.LogPath, "/var/log/exporter.log");
  EXPECT_EQ(d.Logging.MaxSize, "10MB");
  // 604800000000000 nanoseconds is 604800 seconds, that is 7 × 24 × 3600, or seven days.
  EXPECT_EQ(d.Logging.MaxAge, 604800000000000);
  EXPECT_EQ(d.Address, "127.0.0.1");
  EXPECT_EQ(d.Port, 8080);
  EXPECT_EQ(d.MetricsPath, "/metrics");
}

}  // namespace

namespace {

// Unpack logs through the process-wide logger; this keeps what it says.
class UnpackTest : public testlog::LoggedTest {
 protected:
  // The base SetUp runs first so that out_ exists before the global logger is pointed at it.
  void SetUp() override {
    LoggedTest::SetUp();
    logger::Log().SetOutput(out_);
    logger::Log().SetFormatter(std::make_unique<logger::TextFormatter>(true));
    logger::Log().SetLevel(logger::Level::Debug);
  }
  void TearDown() override {
    // Hands the global logger back to stderr so that later tests do not keep writing into this
    // test's capture.
    logger::Log().SetOutput(logger::StderrOutput());
    LoggedTest::TearDown();
  }
};

TEST_F(UnpackTest, OpeningAndReadingAreTwoSteps) {
  Config s;
  // Missing: logged, not an error.
  auto missing = exporter::ReadConfigFile(dir_ + "/absent.yaml");
  EXPECT_FALSE(missing.Exists);
  EXPECT_TRUE(exporter::Unpack(missing, s));
  EXPECT_NE(out_->text.find(dir_ + "/absent.yaml file not found"), std::string::npos);
  // A directory opens but cannot be read: the read error, and no open line.
  out_->text.clear();
  // A directory passes the open step, so both flags are true; the failure comes from the read
  // inside Unpack.
  auto dir = exporter::ReadConfigFile(dir_);
  EXPECT_TRUE(dir.Exists);
  EXPECT_TRUE(dir.Opened);
  auto r = exporter::Unpack(dir, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "read " + dir_ + ": Is a directory");
  EXPECT_EQ(out_->text.find("Failed to open config file"), std::string::npos) << out_->text;
}

}  // namespace

namespace {

// One row per option: a flag given wins over the file's key of the same
// name, the key over the default; the limits are checked on what results.
TEST_F(UnpackTest, FlagsOverTheFileOverTheDefaults) {
  std::string path = dir_ + "/c.yaml";
  // The file sets fetch_concurrency 5, header_timeout 2s, log level warn and a scrape_uri; each
  // case's expected values start from these.
  std::ofstream(path) << "fetch_concurrency: 5\nheader_timeout: 2s\nlog:\n  level: warn\n"
                         "scrape_uri: http://file\n";
  struct Case {
    std::vector<std::string> args;
    std::int64_t fetch;
    utils::Duration header;
    std::string usable;  // empty: usable
  } cases[] = {
      {{}, 5, 2 * utils::kSecond, ""},
      {{"--fetch_concurrency", "3"}, 3, 2 * utils::kSecond, ""},
      {{"--header_timeout=1m"}, 5, utils::kMinute, ""},
      {{"--fetch_concurrency", "0"}, 0, 2 * utils::kSecond,
       "fetch_concurrency must be from 1 to 256, not 0"},
      {{"--header_timeout", "0s"}, 5, 0, "header_timeout must be longer than 0, not 0s"},
      {{"--scrape_timeout_offset", "-1s"}, 5, 2 * utils::kSecond,
       "scrape_timeout_offset must not be negative, not -1s"},
  };
  for (auto& c : cases) {
    // Puts "-c path" first so every case reads the same file.
    c.args.insert(c.args.begin(), {"-c", path});
    auto o = exporter::ReadOptions({"velkor", c.args});
    ASSERT_EQ(o.parsed.exitStatus, -1) << o.parsed.text;
    ASSERT_TRUE(o.decoded);
    // The settled value is kept even when it breaks a limit (fetch 0 here); the complaint comes
    // only through usable.
    EXPECT_EQ(o.settled.FetchConcurrency, c.fetch) << c.args[2];
    EXPECT_EQ(o.settled.HeaderTimeout, c.header) << c.args[2];
    EXPECT_EQ(o.settled.Logging.Level, "warn");
    EXPECT_EQ(o.settled.Logging.LogPath, "/var/log/exporter.log");
    // The scrape settings are not the file's own keys: read apart, later.
    EXPECT_EQ(o.settled.ScrapeUri, "");
    // usable holds the limit check on the settled values, for example "fetch_concurrency must be
    // from 1 to 256, not 0".
    EXPECT_EQ(o.usable ? "" : o.usable.error().What(), c.usable);
  }
  Config scrape;
  // The same file, read through Unpack, does give the scrape_uri that ReadOptions left empty.
  ASSERT_TRUE(exporter::Unpack(exporter::ReadConfigFile(path), scrape));
  EXPECT_EQ(scrape.ScrapeUri, "http://file");
}

}  // namespace
