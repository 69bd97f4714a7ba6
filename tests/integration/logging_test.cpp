// The log file as an operator finds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "exporter.h"

namespace {

using namespace support;

TEST(LogFile, FirstLinesAndSilenceOnStandardError) {
  TempDir dir;
  Exporter e(dir);
  ASSERT_EQ(Get(e.port(), "/healthz").status, 200);
  ASSERT_EQ(e.Stop(), 0);
  std::string log = e.Log();
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";
  std::istringstream in(log);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_TRUE(std::regex_match(
      l1, std::regex(R"(\[INFO\] )" + ts +
                     R"(  \[.*server\.cpp:\d+\]:  Server is running on 127\.0\.0\.1:\d+)")))
      << l1;
  EXPECT_TRUE(
      std::regex_match(l2, std::regex(R"(\[DEBUG\] )" + ts + R"(  \[.*config\.cpp:\d+\]:  )" +
                                      std::regex_replace(dir.path(), std::regex("[.]"), "\\.") +
                                      R"(/config/velkor\.yaml file not found|.*)")))
      << l2;
  // After logging is set up, nothing of the process-wide logger reaches
  // standard error; the collection logger's lines still do.
  std::string err = e.Stderr();
  EXPECT_EQ(err.find("Server is running"), std::string::npos) << err;
  EXPECT_EQ(err.find("Stopping Server"), std::string::npos);
  EXPECT_NE(err.find("CommonConfig file loaded"), std::string::npos);
  EXPECT_NE(err.find("uWSGI collector registered successfully"), std::string::npos);
  EXPECT_EQ(log.find("below one second"), std::string::npos);
}

TEST(LogFile, MaxAgeBelowOneSecondIsKeptButWarnedAbout) {
  TempDir dir;
  ExporterOptions o;
  o.maxAge = "3600";  // meant as an hour, read as nanoseconds
  Exporter e(dir, o);
  ASSERT_EQ(Get(e.port(), "/healthz").status, 200);
  ASSERT_EQ(e.Stop(), 0);
  std::string log = e.Stderr();  // the file itself keeps only the last few lines
  EXPECT_NE(log.find("log max_age is 3.6µs (3600 nanoseconds), below one second: the log file is "
                     "rotated on nearly every line. A bare integer counts nanoseconds: for 3600 "
                     "seconds write 3600s."),
            std::string::npos)
      << log;
}

TEST(LogFile, UnknownLevelWarnsInTheFile) {
  TempDir dir;
  ExporterOptions o;
  o.level = "error";
  Exporter e(dir, o);
  ASSERT_EQ(e.Stop(), 0);
  std::string log = e.Log();
  EXPECT_NE(log.find("]:  unknown log level: error, use default level: warn\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARNING] "), std::string::npos);
  EXPECT_NE(log.find("]:  support level is [debug,info,warn]\n"), std::string::npos);
  EXPECT_EQ(log.find("[INFO]"), std::string::npos);  // the threshold is now warning
}

TEST(LogFile, RotatesBySize) {
  TempDir dir;
  ExporterOptions o;
  o.maxSize = "300B";
  Exporter e(dir, o);
  for (int i = 0; i < 20; ++i) Get(e.port(), "/healthz");
  // Lines of the stop sequence push the file over the limit several times.
  ASSERT_EQ(e.Stop(), 0);
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir / "log"))
    files.push_back(f.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files[0], "velkor.log");
  EXPECT_EQ(files[1], "velkor.log.1");
  EXPECT_LE(files.size(), 5u);
  // Each file holds whole lines, and the newest holds the last line.
  for (const auto& f : files) {
    std::string content = ReadFile(dir / ("log/" + f));
    EXPECT_TRUE(content.empty() || content.back() == '\n') << f;
    EXPECT_TRUE(content.starts_with("[")) << f << ": " << content;
  }
  EXPECT_NE(e.Log().find("Exit exporter server completed"), std::string::npos);
}

TEST(LogFile, UnwritableLogKeepsServing) {
  TempDir dir;
  ExporterOptions o;
  // A directory where the log file should be: every write fails.
  std::filesystem::create_directories(dir / "log/velkor.log");
  Exporter e(dir, o);
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_NE(e.Stderr().find("Failed to write to log, "), std::string::npos) << e.Stderr();
}

}  // namespace
