/*
 * Exercises the logger in five ways: level filtering that skips formatting hidden messages, a
 * caller that points at the logging statement, Blocks that buffer lines and write them in one
 * call, write failures reported on standard error, and Init's parsing of level texts with its
 * warnings. Outputs are swapped for capturing ones, so each test reads exactly what was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../capture_log.h"
#include "formatter/formatter.h"
#include "logger/file_rotator.h"
#include "logger/init.h"
#include "logger/log.h"
#include "logger/text_formatter.h"

namespace {

using Capture = testlog::CaptureOutput;

// Counts calls to Counted's formatter, showing whether a message below the threshold was formatted
// at all.
int g_formatted = 0;
struct Counted {};

}  // namespace

// Formatting Counted bumps the counter and prints the word counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, format_context& ctx) const {
    ++g_formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

TEST(Logger, BelowTheThresholdNothingIsFormatted) {
  logger::Logger log;
  auto out = std::make_shared<Capture>();
  log.SetOutput(out);
  log.SetFormatter(std::make_unique<logger::TextFormatter>(true));
  log.SetLevel(logger::Level::Info);
  log.Debugf("{}", Counted{});
  log.Debug("hidden");
  EXPECT_EQ(g_formatted, 0);
  EXPECT_EQ(out->text, "");
  log.Infof("{}", Counted{});
  EXPECT_EQ(g_formatted, 1);
  EXPECT_EQ(out->text, "level=info msg=counted\n");
}

TEST(Logger, CallerIsTheLoggingStatement) {
  logger::Logger log;
  auto out = std::make_shared<Capture>();
  log.SetOutput(out);
  log.SetFormatter(std::make_unique<formatter::Formatter>());
  log.SetReportCaller(true);
  log.Infof("answer {}", 42);
  // Taken on the next line, so minus one gives the line of the Infof call that the caller should
  // name.
  const unsigned line = __LINE__ - 1;
  EXPECT_NE(
      out->text.find(std::string("logger_test.cpp:") + std::to_string(line) + "]:  answer 42\n"),
      std::string::npos)
      << out->text;
}

// A block's lines reach the output in one write when it is flushed (or
// destroyed), after whatever the logger wrote meanwhile, each line with its
// caller; the logger's threshold applies at the logging statement.
TEST(Logger, BlockWritesItsLinesTogether) {
  class Writes final : public logger::Output {
   public:
    utils::Result<std::size_t> Write(std::string_view bytes) override {
      writes.emplace_back(bytes);
      return bytes.size();
    }
    std::vector<std::string> writes;
  };
  logger::Logger log;
  auto out = std::make_shared<Writes>();
  log.SetOutput(out);
  log.SetFormatter(std::make_unique<logger::TextFormatter>(true));
  log.SetLevel(logger::Level::Info);
  {
    logger::Block first(log);
    first.Info("a1");
    first.Debug("dropped");
    log.Info("direct");
    {
      logger::Block second(log);
      second.Errorf("b{}", 1);
    }
    first.Warn("a2");
    // Only direct and the inner block's error have been written. The outer block still holds a1
    // and a2, and dropped never entered it.
    EXPECT_EQ(out->writes.size(), 2u);
    first.Flush();
    first.Flush();  // nothing left to write
  }
  EXPECT_EQ(out->writes, (std::vector<std::string>{
                             "level=info msg=direct\n", "level=error msg=b1\n",
                             "level=info msg=a1\nlevel=warning msg=a2\n"}));

  // Caller reporting with a block: the caller recorded is where the line was logged, not where it
  // is flushed.
  log.SetReportCaller(true);
  log.SetFormatter(std::make_unique<formatter::Formatter>());
  logger::Block block(log);
  block.Info("where");
  const unsigned line = __LINE__ - 1;
  block.Flush();
  EXPECT_NE(out->writes.back().find("logger_test.cpp:" + std::to_string(line) + "]:  where\n"),
            std::string::npos)
      << out->writes.back();
}

TEST(Logger, FailedWriteGoesToStandardError) {
  class Broken final : public logger::Output {
   public:
    utils::Result<std::size_t> Write(std::string_view) override { return utils::Fail("disk full"); }
  };
  logger::Logger log;
  log.SetOutput(std::make_shared<Broken>());
  testing::internal::CaptureStderr();
  log.Error("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
}

TEST(Logger, InitLevelTexts) {
  struct Case {
    const char* text;
    logger::Level want;
    bool warns;
  } cases[] = {
      {"INFO", logger::Level::Info, false},      {"Warn", logger::Level::Warning, false},
      {"debug", logger::Level::Debug, false},    {"error", logger::Level::Warning, true},
      {"warning", logger::Level::Warning, true}, {"", logger::Level::Warning, true},
      {" info", logger::Level::Warning, true},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<Capture>();
    logger::Log().SetOutput(out);
    logger::Log().SetFormatter(std::make_unique<logger::TextFormatter>(true));
    // Init reads the level text without regard to case and accepts only debug, info and warn.
    // Anything else, including error, the empty text and a leading space, sets Warning and logs
    // two warnings that name the lower-cased text.
    logger::Init(nullptr, c.text);
    EXPECT_EQ(logger::Log().GetLevel(), c.want) << c.text;
    std::string lower = c.text;
    // Lower-cases the input the same way to build the expected warning.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string want = c.warns ? "level=warning msg=\"unknown log level: " + lower +
                                     ", use default level: warn\"\nlevel=warning msg=\"support "
                                     "level is [debug,info,warn]\"\n"
                               : "";
    EXPECT_EQ(out->text, want) << c.text;
  }
  // Resets the shared logger's output so later tests do not write into this test's capture.
  logger::Log().SetOutput(logger::StderrOutput());
}

}  // namespace
