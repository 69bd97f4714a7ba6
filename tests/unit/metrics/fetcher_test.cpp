/*
 * Tests fetching one stats document by address with collectInstanceMetrics. Fake servers play
 * uWSGI over Unix sockets and over HTTP on loopback, and the tests check exact debug lines, error
 * texts, time limits, a 64 MiB size cap and the URL each address form produces. Fetch builds a new
 * fetcher with empty socket maps each time, so only the address passed in decides the transport.
 */
#include "metrics/fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../capture_log.h"
#include "fake_server.h"

namespace {

using namespace std::chrono_literals;

class FetcherTest : public testlog::LoggedTest {
 protected:
  utils::Result<metrics::UWSGIStats> Fetch(const std::string& address) {
    metrics::SocketMap none;
    auto f = metrics::NewMetricsCollector(none, none, log_);
    return f.collectInstanceMetrics(address);
  }
  // Splits the captured log into lines so that single messages can be compared exactly.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(out_->text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
};

// A plain path selects the Unix transport. The four debug lines are: the address, the transport, a
// JSON preview whose newlines, tabs and quotes appear escaped, and the parsed version and worker
// count.
TEST_F(FetcherTest, UnixSocketDocument) {
  auto doc = fake::Fixture("unix-2w-idle.json");
  auto srv = fake::Server::Unix(dir_ + "/s.sock", fake::Send(doc));
  auto s = Fetch(dir_ + "/s.sock");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Workers.size(), 2u);
  auto lines = Messages();
  ASSERT_EQ(lines.size(), 4u) << out_->text;
  EXPECT_EQ(lines[0], "level=debug msg=\"Collecting metrics from socket: " + dir_ + "/s.sock\"");
  EXPECT_EQ(lines[1], "level=debug msg=\"Using Unix socket connection\"");
  EXPECT_TRUE(lines[2].starts_with("level=debug msg=\"Received JSON data: {\\n\\t\\\"version\\\""))
      << lines[2];
  EXPECT_EQ(lines[3],
            "level=debug msg=\"Successfully parsed stats: version=2.0.21-debian, workers=2\"");
}

TEST_F(FetcherTest, HttpDocumentAndItsDebugLines) {
  auto srv =
      fake::Server::Tcp(fake::HttpAnswer("200 OK", fake::Fixture("http-4w4t-2apps-cache.json")));
  std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  auto s = Fetch(addr);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Workers.size(), 4u);
  auto lines = Messages();
  ASSERT_EQ(lines.size(), 6u) << out_->text;
  EXPECT_EQ(lines[1],
            "level=debug msg=\"Using HTTP client to fetch stats from: http://" + addr + "\"");
  EXPECT_EQ(lines[2], "level=debug msg=\"Got HTTP response with status: 200 OK\"");
  EXPECT_EQ(lines[3], "level=debug msg=\"Received response body length: 7526 bytes\"");
}

TEST_F(FetcherTest, UwsgiStyleHttpResponseWithoutLength) {
  // The capture of a --stats-http answer: HTTP/1.0, no Content-Length.
  auto raw = fake::Fixture("http-4w4t-2apps-cache.http");
  // The answer carries no Content-Length, so the fetcher must take the body as everything up to
  // the server's close.
  auto srv = fake::Server::Tcp([raw](int fd) {
    fake::DrainRequest(fd);
    fake::SendAll(fd, raw);
  });
  auto s = Fetch("http://127.0.0.1:" + std::to_string(srv.port()) + "/");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Workers.size(), 4u);
}

// Every address in the table must fail, and its error text is compared exactly or by prefix.
TEST_F(FetcherTest, Failures) {
  // A regular file, a link to a live socket, a missing path.
  std::ofstream(dir_ + "/regular") << "x";
  auto live =
      fake::Server::Unix(dir_ + "/live.sock", fake::Send(fake::Fixture("unix-2w-idle.json")));
  std::filesystem::create_symlink(dir_ + "/live.sock", dir_ + "/link.sock");
  // The 3.5 s sleep outlasts the read timeout, which the test expects to report as an i/o timeout.
  // It also holds this server's destructor for that long.
  auto silent =
      fake::Server::Unix(dir_ + "/silent.sock", [](int) { std::this_thread::sleep_for(3500ms); });
  // The server accepts the connection and closes it at once, so the client reads zero bytes and
  // reports an empty response.
  auto closing = fake::Server::Unix(dir_ + "/closing.sock", [](int) {});
  // Sending a valid JSON prefix and then stalling must still end as a read timeout, not as a parse
  // error.
  auto partial = fake::Server::Unix(dir_ + "/partial.sock", [](int fd) {
    fake::SendAll(fd, "{\"version\":");
    std::this_thread::sleep_for(3500ms);
  });
  auto empty = fake::Server::Tcp(fake::HttpAnswer("200 OK", ""));
  // This 1000-byte body is longer than the 200-byte preview, which lets the cut be checked below.
  auto notJson =
      fake::Server::Tcp(fake::HttpAnswer("500 Internal Server Error", std::string(1000, 'x')));
  auto short10 = fake::Server::Tcp(fake::HttpAnswer("404 Not Found", "not json!!"));
  auto errorWithDoc =
      fake::Server::Tcp(fake::HttpAnswer("503 Service Unavailable", "{\"listen_queue\":3}"));
  // A redirect to a port where nothing listens never yields the final answer.
  auto moved = fake::Server::Tcp([](int fd) {
    fake::DrainRequest(fd);
    fake::SendAll(fd,
                  "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/\r\n"
                  "Content-Length: 0\r\n\r\n");
  });
  // The bytes of a stats server without an HTTP status line, as the expected error text describes.
  auto bare = fake::Server::Tcp(fake::Send(fake::Fixture("tcp-without-stats-http.bytes")));
  auto port = [](const fake::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); };

  struct Case {
    std::string address;
    std::string error;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {dir_ + "/regular", "path is not a Unix socket: " + dir_ + "/regular"},
      {dir_ + "/missing", "socket does not exist: " + dir_ + "/missing"},
      {dir_ + "/regular/below",
       "failed to check socket: stat " + dir_ + "/regular/below: Not a directory"},
      {dir_ + "/silent.sock",
       "failed to read from socket " + dir_ + "/silent.sock: read: i/o timeout"},
      {dir_ + "/closing.sock", "received empty response from " + dir_ + "/closing.sock"},
      {dir_ + "/partial.sock",
       "failed to read from socket " + dir_ + "/partial.sock: read: i/o timeout"},
      {"/tmp/a:b.sock", "failed to connect to HTTP stats http:///tmp/a:b.sock: …"},
      {port(empty), "received empty response from http://" + port(empty)},
      {port(notJson), "failed to parse JSON from http://" + port(notJson) + ": invalid JSON: …"},
      {port(bare), "failed to connect to HTTP stats http://" + port(bare) +
                       ": the server answered without an HTTP status line, as a uWSGI stats server "
                       "started without "
                       "--stats-http does (use the socket's path or enable --stats-http)"},
      {"127.0.0.1:1", "failed to connect to HTTP stats http://127.0.0.1:1: …"},
      {port(moved), "failed to connect to HTTP stats http://" + port(moved) + ": …"},
  };
  // The ellipsis is three bytes in UTF-8, so dropping size()-3 bytes leaves exactly the prefix to
  // match.
  for (const auto& c : cases) {
    auto r = Fetch(c.address);
    ASSERT_FALSE(r) << c.address;
    if (c.error.ends_with("…"))
      EXPECT_TRUE(r.error().What().starts_with(c.error.substr(0, c.error.size() - 3)))
          << r.error().What();
    else
      EXPECT_EQ(r.error().What(), c.error);
  }
  // The preview is cut at exactly 200 bytes, in the debug line and the error.
  out_->text.clear();
  // The preview is cut at 200 of the 1000 bytes in both places: the error text and the debug line.
  auto r = Fetch(port(notJson));
  EXPECT_TRUE(r.error().What().ends_with("(received: " + std::string(200, 'x') + ")"))
      << r.error().What();
  EXPECT_NE(out_->text.find("Received JSON data: " + std::string(200, 'x') + "\""),
            std::string::npos);
  EXPECT_NE(out_->text.find("Got HTTP response with status: 500 Internal Server Error"),
            std::string::npos);
  // A 10-byte body is shorter than the preview limit and appears whole.
  auto r10 = Fetch(port(short10));
  EXPECT_TRUE(r10.error().What().ends_with("(received: not json!!)")) << r10.error().What();
  // An error status with a valid document is accepted like a success.
  auto ok = Fetch(port(errorWithDoc));
  // The 503 status is logged but not checked, so a body that parses is returned as a success.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ListenQueue, 3);
  // A symbolic link to a live socket passes the check.
  auto viaLink = Fetch(dir_ + "/link.sock");
  EXPECT_TRUE(viaLink) << viaLink.error().What();
}

TEST_F(FetcherTest, HttpTimeLimits) {
  // The server reads the request and then never answers within 5.5 s, so the fetch must fail while
  // waiting for the response head.
  auto late = fake::Server::Tcp([](int fd) {
    fake::DrainRequest(fd);
    std::this_thread::sleep_for(5500ms);
  });
  // It announces 100 bytes but trickles only 13 in about 6 s, one space every 500 ms, so the body
  // phase must fail. The 12 s bound covers both fetches together.
  auto slowBody = fake::Server::Tcp([](int fd) {
    fake::DrainRequest(fd);
    fake::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(500ms);
      fake::SendAll(fd, " ");
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r1 = Fetch("127.0.0.1:" + std::to_string(late.port()));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().What().starts_with("failed to connect to HTTP stats"))
      << r1.error().What();
  auto r2 = Fetch("127.0.0.1:" + std::to_string(slowBody.port()));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().What().starts_with("failed to read HTTP response from"))
      << r2.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
}

// One hundred chunks of 1 MiB make 104,857,600 bytes. That is over the 67,108,864-byte (64 MiB)
// limit, which both transports must name in their errors.
TEST_F(FetcherTest, HugeDocumentsAreRefusedWithBoundedMemory) {
  // 100 MB, more than the 64 MiB a document may have.
  auto flood = [](int fd) {
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 100; ++i) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  };
  auto unixFlood = fake::Server::Unix(dir_ + "/flood.sock", flood);
  auto httpFlood = fake::Server::Tcp([&](int fd) {
    fake::DrainRequest(fd);
    fake::SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    flood(fd);
  });
  auto u = Fetch(dir_ + "/flood.sock");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().What(), "failed to read from socket " + dir_ +
                                  "/flood.sock: document larger than 67108864 bytes");
  auto h = Fetch("127.0.0.1:" + std::to_string(httpFlood.port()));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(), "failed to read HTTP response from http://127.0.0.1:" +
                                  std::to_string(httpFlood.port()) +
                                  ": document larger than 67108864 bytes");
}

// The fixture is cut at byte 900 and the server then closes. This is reported as a parse error,
// since the read itself ended normally.
TEST_F(FetcherTest, ServerDyingMidDocument) {
  auto half = fake::Server::Unix(dir_ + "/half.sock", [](int fd) {
    fake::SendAll(fd, fake::Fixture("unix-2w-idle.json").substr(0, 900));
  });
  auto r = Fetch(dir_ + "/half.sock");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to parse JSON from " + dir_ +
                                           "/half.sock: invalid JSON: "))
      << r.error().What();
}

TEST_F(FetcherTest, AddressFormsAndTheirUrls) {
  std::string seenTarget;
  // The behaviour writes seenTarget on the server thread. The test reads it only after Fetch has
  // returned the response, which is sent after the write. It records the request line.
  auto srv = fake::Server::Tcp([&](int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    seenTarget = req.substr(0, req.find("\r\n"));
    fake::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  std::string hp = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string address;
    std::string request;
  } cases[] = {
      {hp, "GET / HTTP/1.1"},
      {"http://" + hp + "/stats?x=1", "GET /stats?x=1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Fetch(c.address)) << c.address;
    EXPECT_EQ(seenTarget, c.request);
  }
  // Any other scheme, or the plain one in capitals, gets the prefix anyway.
  auto r = Fetch("HTTP://" + hp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to connect to HTTP stats http://HTTP://" + hp))
      << r.error().What();
}

}  // namespace
