// Faults and load: idle connections, huge and dying stats servers, a full
// disk, a removed log directory, a stop under load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "exporter.h"

namespace {

using namespace support;

TEST(Faults, FullDiskForTheLogKeepsServing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  std::filesystem::create_symlink("/dev/full", dir / "log/velkor.log");
  Exporter e(dir);
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_NE(e.Stderr().find("Failed to write to log, write " +
                            dir / "log/velkor.log: No space left on device\n"),
            std::string::npos)
      << e.Stderr();
}

TEST(Faults, LogDirectoryRemovedWhileRunning) {
  TempDir dir;
  ExporterOptions o;
  o.maxSize = "200B";  // rotations keep asking the file system
  Exporter e(dir, o);
  std::filesystem::remove_all(dir / "log");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_NE(e.Stderr().find("Failed to write to log, "), std::string::npos) << e.Stderr();
}

}  // namespace
