// The process as an operator runs it: signals, exit status, stop lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "exporter.h"
#include "support/text.h"

namespace {

using namespace support;

// The blocker holds the port in listening state, so the exporter's own bind fails. waitReady is
// off because the readiness poll would reach /healthz on the blocker, which never answers, and not
// on the exporter.
TEST(Lifecycle, AddressInUse) {
  TempDir dir;
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = FreePort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ExporterOptions o;
  o.port = port;
  o.waitReady = false;
  Exporter e(dir, o);
  // Wait gives an empty optional if the child is still running after ten seconds, so the status is
  // checked before it is dereferenced. The blocker is closed only after the wait, so the port
  // stays taken for the whole start-up.
  auto status = e.process().Wait(10s);
  ::close(blocker);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string bindError =
      "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use";
  // A failed listen still runs the full stop sequence: the bind error is logged twice, once by the
  // listener and once by the run loop, before the stop lines.
  ExpectInOrder(e.Log(), {"ListenAndServe Error: " + bindError + "\n", "Run error: " + bindError,
                          "Stopping Server", "Shutting down server...", "Server gracefully stopped",
                          "Exit exporter server completed"});
  EXPECT_TRUE(e.Stderr().ends_with("\n" + bindError + "\n")) << e.Stderr();
}

// The silent server accepts the exporter's connection and never answers, so the scrape is still
// open when SIGTERM arrives. The process must still exit 0 and log that shutdown timed out.
TEST(Lifecycle, ScrapeStillRunningAfterOneSecond) {
  TempDir dir;
  // A stats server that accepts and says nothing holds the scrape for the
  // Unix deadline, well past the one-second stop.
  std::string sock = dir / "silent.sock";
  SilentUnixServer silent(dir.path(), sock);
  Exporter e(dir, Sockets{{"silent", sock}});
  std::jthread scrape([&] { Get(e.port(), "/metrics"); });
  ASSERT_TRUE(WaitFor([&] {
    return e.Stderr().find("Starting metrics collection") != std::string::npos;
  })) << e.Stderr();
  EXPECT_EQ(e.Stop(SIGTERM), 0);
  // The Get returns only after the exporter closes the connection; joining here keeps the scrape
  // from outliving the Exporter.
  scrape.join();
  EXPECT_NE(e.Log().find("Server shutdown timed out"), std::string::npos) << e.Log();
}

// The child's working directory is an empty temp dir and the machine directory is hidden, so no
// configuration exists anywhere. The configuration error must end the process with 1 before any
// usage text is printed.
TEST(Lifecycle, NoSocketConfigurationAnywhere) {
  TempDir dir;
  Process p({BinaryPath(), "--help"}, dir.path(), dir / "out", dir / "err");
  EXPECT_EQ(p.Wait(), 1);
  std::string err = ReadFile(dir / "err");
  EXPECT_NE(err.find("level=error msg=\"Failed to load config from any location\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Usage"), std::string::npos);
}

// The size unit "XB" fails while logging is set up, before the listener. The second find starts at
// first + 1 to prove that "SetUp error" appears twice. No log directory may exist afterwards.
TEST(Lifecycle, SetUpFailureBeforeListening) {
  TempDir dir;
  ExporterOptions o;
  o.maxSize = "10XB";
  o.waitReady = false;
  Exporter e(dir, o);
  EXPECT_EQ(e.process().Wait(), 1);
  std::string err = e.Stderr();
  EXPECT_NE(err.find("level=error msg=\"Parsing log size failed: unhandled size name: xb\""),
            std::string::npos);
  auto first = err.find("SetUp error: unhandled size name: xb");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("SetUp error: unhandled size name: xb", first + 1), std::string::npos);
  EXPECT_TRUE(err.ends_with("\nunhandled size name: xb\n")) << err;
  EXPECT_EQ(e.Stdout(), "");  // the listening line comes after logging is set up
  EXPECT_FALSE(Exists(dir / "log"));
}

}  // namespace
