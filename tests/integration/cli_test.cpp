// The command line and the configuration file, through the binary.
#include <gtest/gtest.h>

#include <regex>

#include "exporter.h"
#include "support/text.h"

namespace {

using namespace support;

// The exit status and the full standard output and standard error of one finished run of the
// binary.
struct Run {
  int status;
  std::string out, err;
};

// Starts the binary in dir and waits up to 10 seconds. A run that has no status by then reports
// -999, which no test expects, so a hang fails the status check instead of blocking.
Run RunBinary(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, dir.path(), dir / "out", dir / "err");
  auto st = p.Wait(10s);
  return {st.value_or(-999), ReadFile(dir / "out"), ReadFile(dir / "err")};
}

class CliTest : public ::testing::Test {
 protected:
  // Each CliTest directory gets config/velkor.yaml with an empty socket map. Without it every
  // start except --version fails for lack of a socket list, as the Version test shows. With it,
  // --help exits 0.
  void SetUp() override {
    ::mkdir((dir / "config").c_str(), 0755);
    WriteFile(dir / "config/velkor.yaml", "sockets: {}\n");
  }
  TempDir dir;
};

TEST_F(CliTest, HelpListsEveryFlagAndExitsZero) {
  auto r = RunBinary(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Even for --help, the version line is logged to standard error, while standard output stays
  // empty.
  EXPECT_NE(r.err.find("level=info msg=\"velkor version: 1.0.0\\n\""), std::string::npos) << r.err;
  // Each flag must appear together with its description and its default value.
  for (const char* want :
       {"-h,--help", "-s,--scrape_uri", "Scrape URI", "--insecure",
        "Ignore server certificate if using https, Default: false.", "-c,--config",
        "Configuration file", "/etc/varn-exporter/velkor.yaml", "--rate_limit_interval",
        "rate limit interval", "1s", "--rate_limit_size", "rate limit size", "100",
        "--use_ratelimit", "use rate limit"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  // The usage lists help first, then the flags in their declaration order.
  EXPECT_LT(r.err.find("-h,--help"), r.err.find("--scrape_uri"));
  // The usage must keep the declared flag order: insecure before config, scrape_uri before config,
  // config before the rate-limit flags.
  EXPECT_LT(r.err.find("--insecure"), r.err.find("--config"));
  EXPECT_LT(r.err.find("--scrape_uri"), r.err.find("--config"));
  EXPECT_LT(r.err.find("--config"), r.err.find("--rate_limit_interval"));
  // The short form -h must end the same way.
  EXPECT_EQ(RunBinary(dir, {"-h"}).status, 0);
}

// --version answers before any start-up step: here no socket configuration
// exists, so every other start (--help too) ends with status 1.
TEST(Cli, VersionAnswersWithoutAnyConfiguration) {
  // A bare directory with no config subdirectory, so nothing provides sockets.
  TempDir empty;
  // All three spellings turn the switch on. Each must print exactly one line to standard output,
  // with a 12-hex-digit commit or "unknown" and a build date, and nothing to standard error.
  for (std::string flag : {"--version", "--version=true", "--version=1"}) {
    auto r = RunBinary(empty, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(
            R"(velkor 1\.0\.0 \(commit (?:[0-9a-f]{12}|unknown), built \d{4}-\d\d-\d\d\)\n)")))
        << flag << ": " << r.out;
    EXPECT_EQ(r.err, "") << flag;
  }
  // For contrast, --help in the same directory fails, because it goes through the start-up steps
  // that --version skips.
  EXPECT_EQ(RunBinary(empty, {"--help"}).status, 1);
  // --version=false is an ordinary start, which needs a socket list.
  auto off = RunBinary(empty, {"--version=false"});
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("Failed to load config from any location"), std::string::npos) << off.err;
}

// Each case pairs a bad command line with the text its error must quote: an unknown flag, a flag
// missing its value, unparsable durations and numbers, and a stray positional argument.
TEST_F(CliTest, ErrorsNameTheOffenderAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } cases[] = {
      {{"--scrape_urii", "x"}, "--scrape_urii"},
      {{"--config"}, "--config"},
      {{"--rate_limit_interval", "soon"}, "soon"},
      {{"--rate_limit_size", "many"}, "many"},
      {{"positional"}, "positional"},
      {{"--fetch_concurrency", "many"}, "many"},
      {{"--scrape_timeout_offset", "soon"}, "soon"},
  };
  for (const auto& c : cases) {
    auto r = RunBinary(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.mentions;
    // The version line comes first, then exactly the parser's line.
    auto versionLine = std::string("level=info msg=\"velkor version: 1.0.0\\n\"\n");
    ASSERT_TRUE(r.err.find(versionLine) != std::string::npos) << r.err;
    // Searching back from size - 2 skips the final newline and finds the one before the last line.
    // For example, "a\nb\n" has size 4, rfind('\n', 2) is 1, and substr(2) is "b\n".
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("velkor: error: ")) << last;
    EXPECT_TRUE(last.ends_with(", try --help\n")) << last;
    EXPECT_NE(last.find(c.mentions), std::string::npos) << last;
  }
}

TEST_F(CliTest, ValueForms) {
  // Joined short value, "=" form, durations and switches are all accepted.
  WriteFile(dir / "c.yaml", "port: " + std::to_string(FreePort()) +
                                "\nlog:\n  log_path: " + dir.path() + "/v.log\n");
  Process p({BinaryPath(), "-c" + dir / "c.yaml", "-shttp://x:1", "--rate_limit_interval=1m30s",
             "--rate_limit_size", "5", "--use_ratelimit", "--insecure"},
            dir.path(), dir / "out", dir / "err");
  // The config file sends the log to v.log in the test directory, and the start line there shows
  // that parsing succeeded and the server is up.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "v.log").find("Runing  velkor") != std::string::npos;
  })) << ReadFile(dir / "err");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string log = ReadFile(dir / "v.log");
  EXPECT_NE(log.find("ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 5\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Using command-line parameters to override configuration parameters"),
            std::string::npos);
  EXPECT_NE(log.find("Insecure mode enabled, this is not recommended for production use."),
            std::string::npos);
}

// A flag that mirrors a key of the file wins over it; values out of range
// stop the start before anything listens.
TEST_F(CliTest, MirroredOptionsWinOverTheFileAndAreChecked) {
  // The first three cases show a flag's value being checked whether it comes from the flag or from
  // the file: 0 from the flag, 300 from the file, and -2 from a flag that replaces the file's 4.
  // The last case shows that once flags replace them, the file's invalid values no longer stop the
  // start.
  struct Case {
    std::string yaml;
    std::vector<std::string> args;
    // Empty means the start must succeed.
    std::string error;  // empty: it starts
  } cases[] = {
      {"", {"--fetch_concurrency", "0"}, "fetch_concurrency must be from 1 to 256, not 0"},
      {"fetch_concurrency: 300\n", {}, "fetch_concurrency must be from 1 to 256, not 300"},
      {"fetch_concurrency: 4\n", {"--fetch_concurrency=-2"}, "not -2"},
      {"scrape_timeout_offset: -1s\n", {}, "scrape_timeout_offset must not be negative, not -1s"},
      {"fetch_concurrency: 0\nscrape_timeout_offset: -1s\n",
       {"--fetch_concurrency", "1", "--scrape_timeout_offset", "250ms"},
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh free port, and the case's own keys are appended after the common port
    // and log keys.
    WriteFile(dir / "c.yaml", "port: " + std::to_string(FreePort()) + "\nlog:\n  log_path: " +
                                  dir.path() + "/v.log\n" + c.yaml);
    std::vector<std::string> argv = {BinaryPath(), "-c", dir / "c.yaml"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, dir.path(), dir / "out", dir / "err");
    if (c.error.empty()) {
      EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir / "v.log").find("Runing  velkor") != std::string::npos;
      })) << ReadFile(dir / "err");
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(), 0);
      continue;
    }
    // A rejected value must end the process with status 1 and a "SetUp error" line on standard
    // error. Standard output must stay empty, because the "Listening" line appears there only once
    // serving starts.
    EXPECT_EQ(p.Wait(), 1) << c.yaml;
    std::string err = ReadFile(dir / "err");
    EXPECT_NE(err.find("msg=\"SetUp error: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(ReadFile(dir / "out"), "") << "nothing listened";
  }
}

// An unsupported scheme is not fatal. The log names the value and the reason, then the default URI
// is used, and the process still runs and exits 0 on SIGTERM.
TEST_F(CliTest, InvalidScrapeUriNamesTheValueAndWhy) {
  WriteFile(dir / "c.yaml", "port: " + std::to_string(FreePort()) +
                                "\nlog:\n  log_path: " + dir.path() + "/v.log\n");
  Process p({BinaryPath(), "-c", dir / "c.yaml", "-s", "ftp://x"}, dir.path(), dir / "out",
            dir / "err");
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "v.log").find("Runing  velkor") != std::string::npos;
  })) << ReadFile(dir / "err");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  ExpectInOrder(
      ReadFile(dir / "v.log"),
      {"Invalid scrape uri: \"ftp://x\": unsupported scheme: ftp", "Use default scrape uri: "});
}

TEST_F(CliTest, EveryInterfaceWithoutIpv6FallsBackToIpv4) {
  int port = FreePort();
  // An empty address means every interface. NO_IPV6 is placed before the binary in argv, so it
  // runs as the wrapper command.
  WriteFile(dir / "c.yaml", "address: \"\"\nport: " + std::to_string(port) +
                                "\nlog:\n  log_path: " + dir.path() + "/v.log\n");
  Process p({NO_IPV6, BinaryPath(), "-c", dir / "c.yaml"}, dir.path(), dir / "out", dir / "err");
  // The wait also ends if the process exits, so a failed start shows its error output at once
  // instead of running until the timeout.
  ASSERT_TRUE(WaitFor([&] { return Get(port, "/healthz").status == 200 || !p.Running(); }))
      << ReadFile(dir / "err") << ReadFile(dir / "v.log");
  EXPECT_EQ(Get(port, "/healthz").status, 200) << ReadFile(dir / "v.log");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(CliTest, ConfigFileThatSetsOnlyThePort) {
  int port = FreePort();
  WriteFile(dir / "only-port.yaml", "port: " + std::to_string(port) + "\n");
  Process p({BinaryPath(), "--config", dir / "only-port.yaml"}, dir.path(), dir / "out",
            dir / "err");
  // Everything else keeps its default: the log goes to /var/log/exporter.log,
  // so look at what the process says on standard output and over HTTP.
  ASSERT_TRUE(WaitFor([&] { return Get(port, "/healthz").status == 200 || !p.Running(); }))
      << ReadFile(dir / "err");
  // Standard output must hold exactly this one line: the defaults put the address at 127.0.0.1.
  EXPECT_EQ(ReadFile(dir / "out"),
            "Listening and serving velkor on [http://127.0.0.1:" + std::to_string(port) + "]\n");
  EXPECT_EQ(Get(port, "/metrics").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string err = ReadFile(dir / "err");
  EXPECT_NE(err.find("msg=\"Loaded config file from: " + dir / "only-port.yaml\""),
            std::string::npos)
      << err;
}

// Each case lists the lines expected, in order, on standard error. An absent, unparsable or
// directory path falls back to the defaults, while an empty file counts as loaded.
TEST_F(CliTest, MissingAndEmptyConfigFiles) {
  struct Case {
    std::string file;
    std::vector<std::string> inOrder;
  } cases[] = {
      {dir / "absent.yaml",
       {"Failed to read config file: open " + dir / "absent.yaml: No such file or directory",
        "Use default config"}},
      {dir / "empty.yaml",
       {"Loaded config file from: " + dir / "empty.yaml", "CommonConfig file loaded"}},
      {dir / "bad.yaml", {"Failed to parse config file: yaml: ", "Use default config"}},
      {dir / "a-directory",
       {"Failed to read config file: read " + dir / "a-directory" + ": Is a directory",
        "Use default config"}},
  };
  ::mkdir((dir / "a-directory").c_str(), 0755);
  WriteFile(dir / "empty.yaml", "");
  WriteFile(dir / "bad.yaml", "port: [unclosed\n");
  int run = 0;
  for (const auto& c : cases) {
    // run++ happens in the second initializer, so each case gets a matching pair of files
    // (out0/err0, out1/err1, ...). No case then reads an earlier run's output.
    std::string out = dir / ("out" + std::to_string(run)),
                errFile = dir / ("err" + std::to_string(run++));
    // The defaults then apply (port 8080, /var/log/exporter.log); the lines
    // of interest are on standard error before logging is set up.
    Process p({BinaryPath(), "--config", c.file}, dir.path(), out, errFile);
    // The wait's result is ignored, since only the start-up lines on standard error are checked
    // afterwards.
    WaitFor([&] { return ReadFile(out).find("Listening") != std::string::npos || !p.Running(); });
    p.Signal(SIGTERM);
    p.Wait();
    ExpectInOrder(ReadFile(errFile), c.inOrder);
  }
}

}  // namespace
