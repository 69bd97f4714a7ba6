// The front door under abuse and behind TLS and basic auth: time-outs, the
// connection cap, certificates made by openssl, credentials checked against
// bcrypt hashes, and a web configuration file that cannot be used.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "exporter.h"
#include "text.h"

namespace {

using namespace support;
using Clock = std::chrono::steady_clock;

int RunTool(const TempDir& dir, std::vector<std::string> argv, const std::string& name = "tool") {
  Process p(std::move(argv), dir.path(), dir / (name + ".out"), dir / (name + ".err"));
  return p.Wait(60s).value_or(-999);
}

// A CA, and certificates it signs for 127.0.0.1 (server) or a client.
void MakeCa(const TempDir& dir, const std::string& ca) {
  ASSERT_EQ(RunTool(dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / (ca + ".key"),
                          "-out", dir / (ca + ".crt"), "-days", "2", "-subj", "/CN=" + ca}),
            0)
      << ReadFile(dir / "tool.err");
}

void MakeCert(const TempDir& dir, const std::string& ca, const std::string& name) {
  WriteFile(dir / (name + ".ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  ASSERT_EQ(RunTool(dir, {"openssl", "req", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / (name + ".key"),
                          "-out", dir / (name + ".csr"), "-subj", "/CN=" + name}),
            0);
  ASSERT_EQ(RunTool(dir, {"openssl", "x509", "-req", "-in", dir / (name + ".csr"), "-CA",
                          dir / (ca + ".crt"), "-CAkey", dir / (ca + ".key"), "-CAcreateserial",
                          "-out", dir / (name + ".crt"), "-days", "2", "-extfile",
                          dir / (name + ".ext")}),
            0)
      << ReadFile(dir / "tool.err");
}

// A bcrypt hash of password, made the way the README shows.
std::string Bcrypt(const TempDir& dir, const std::string& password, int rounds = 1024) {
  RunTool(dir,
          {"python3", "-W", "ignore", "-c",
           "import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, "
           "rounds=int(sys.argv[2]))))",
           password, std::to_string(rounds)},
          "bcrypt");
  std::string hash = ReadFile(dir / "bcrypt.out");
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

struct Curl {
  int status;        // curl's exit status
  std::string body;  // with the HTTP status appended after a "|"
};
Curl CurlGet(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "|%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  int st = RunTool(dir, argv, "curl");
  return {st, ReadFile(dir / "curl.out")};
}

// Every connection closed at the cap is counted in a warning within about a
// second, the tail of a burst included, though no later connection comes.
TEST(FrontDoor, CapWarningsCountEveryClosedConnection) {
  TempDir dir;
  ExporterOptions o;
  o.args = {"--max_connections", "4"};
  Exporter e(dir, o);
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) {
    int fd = Connect(e.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // The first four hold the slots; each of the six after them closes the
  // oldest idle one (one more if the readiness probe's connection was still
  // open).
  auto counted = [&] {
    static const std::regex warning(R"(Closed (\d+) connection\(s\) at the limit of 4 open)");
    std::string log = e.Log();
    int sum = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), warning), end; it != end; ++it)
      sum += std::stoi((*it)[1]);
    return sum;
  };
  EXPECT_TRUE(WaitFor([&] { return counted() >= 6; }, 5s)) << counted() << "\n" << e.Log();
  EXPECT_LE(counted(), 7);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(e.Stop(), 0);
}

// A connection that pipelines request over and over and never reads, until
// the server takes no more (its answers fill every buffer on the way): the
// descriptor, or -1.
int NonReader(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += request;
  std::size_t at = 0;
  auto moved = Clock::now();
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<std::size_t>(n)) % batch.size();
      moved = Clock::now();
    } else if (n < 0 && errno != EAGAIN) {
      break;  // closed by the server
    } else if (Clock::now() - moved > 1s) {
      return fd;  // nothing taken for a second: stuck
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::close(fd);
  return -1;
}

// Clients that ask and never read hold their slots no longer than
// write_timeout: at the cap a fresh /healthz gets in within write_timeout and
// a second, whatever they ask for and whatever scrape time-out they name.
TEST(FrontDoor, NonReadersCannotHoldEverySlot) {
  TempDir dir;
  FixedStatsServer stats(dir.path(), "xl", FixturePath("unix-128w16t-xl.json"));
  WriteFile(dir / "web.yml", "basic_auth_users:\n  prom: '" + Bcrypt(dir, "s3cret") + "'\n");
  struct Case {
    const char* name;
    std::string target;
    bool longScrape;  // X-Prometheus-Scrape-Timeout-Seconds of a day
    bool auth;
  } cases[] = {
      {"404 answers", "/nothing", false, false},
      {"404 answers naming a long scrape", "/nothing", true, false},
      {"scrapes naming a long scrape", "/metrics", true, false},
      {"401 answers", "/metrics", false, true},
      {"401 answers naming a long scrape", "/metrics", true, true},
  };
  for (const auto& c : cases) {
    ExporterOptions o = WithSockets({{"xl", stats.address()}});
    o.level = "info";
    // The extended set: large answers, so few scrapes fill the buffers.
    o.args = {"--max_connections", "4", "--write_timeout", "2s", "--extended_metrics"};
    if (c.auth) o.args.insert(o.args.end(), {"--web_config_file", dir / "web.yml"});
    Exporter e(dir, o);
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" +
                          (c.longScrape ? "X-Prometheus-Scrape-Timeout-Seconds: 86400\r\n" : "") +
                          "\r\n";
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
      int fd = NonReader(e.port(), request);
      ASSERT_GE(fd, 0) << c.name;
      held.push_back(fd);
    }
    bool answered = false;
    for (auto until = Clock::now() + 3s; !answered && Clock::now() < until;) {
      answered = Get(e.port(), "/healthz").status == 200;
      if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered) << c.name;
    for (int fd : held) ::close(fd);
    EXPECT_EQ(e.Stop(), 0) << c.name;
  }
}

// Wrong passwords are checked one at a time on a thread of their own, so an
// authorised client whose pair is known never waits behind them; a pair
// denied once is denied again without a bcrypt.
TEST(FrontDoor, WrongPasswordsDoNotHoldUpAuthorisedScrapes) {
  TempDir dir;
  FixedStatsServer stats(dir.path(), "small", FixturePath("unix-2w-inflight.json"));
  // bcrypt's cost 12: about four times the README's example, each check a
  // quarter of a second or so here.
  WriteFile(dir / "web.yml", "basic_auth_users:\n  prom: '" + Bcrypt(dir, "s3cret", 4096) + "'\n");
  ExporterOptions o = WithSockets({{"small", stats.address()}});
  o.level = "info";
  o.args = {"--web_config_file", dir / "web.yml"};
  Exporter e(dir, o);
  const std::vector<std::pair<std::string, std::string>> right = {
      {"Authorization", "Basic cHJvbTpzM2NyZXQ="}};         // prom:s3cret
  ASSERT_EQ(Get(e.port(), "/metrics", right).status, 200);  // its one bcrypt

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::jthread> attackers;
  for (int t = 0; t < 48; ++t)
    attackers.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        // prom:<t>-<n>, a password never tried before, in base64.
        std::string pair = "prom:" + std::to_string(t) + "-" + std::to_string(n);
        std::string b64;
        static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < pair.size(); i += 3) {
          std::uint32_t v = static_cast<unsigned char>(pair[i]) << 16;
          if (i + 1 < pair.size()) v |= static_cast<unsigned char>(pair[i + 1]) << 8;
          if (i + 2 < pair.size()) v |= static_cast<unsigned char>(pair[i + 2]);
          b64 += k[v >> 18 & 63];
          b64 += k[v >> 12 & 63];
          b64 += i + 1 < pair.size() ? k[v >> 6 & 63] : '=';
          b64 += i + 2 < pair.size() ? k[v & 63] : '=';
        }
        if (Get(e.port(), "/metrics", {{"Authorization", "Basic " + b64}}).status == 401) ++refused;
        std::this_thread::sleep_for(50ms);
      }
    });
  ASSERT_TRUE(WaitFor([&] { return refused >= 100; }, 30s));
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 10; ++i) {
    int status = 0;
    slowest = std::max(slowest, Took([&] { status = Get(e.port(), "/metrics", right).status; }));
    EXPECT_EQ(status, 200);
  }
  stop = true;
  attackers.clear();
  // Behind the checks it waited some 5 s here; alone, milliseconds.
  EXPECT_LT(slowest, 2s) << "an authorised scrape waited behind the password checks";
  // Denied once, denied again at once: the same wrong pair twice.
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {"Authorization", "Basic cHJvbTpzM2NyZXU="}};  // prom:s3creu
  EXPECT_EQ(Get(e.port(), "/metrics", wrong).status, 401);
  EXPECT_EQ(Get(e.port(), "/metrics", wrong).status, 401);
  EXPECT_EQ(e.Stop(), 0);
}

TEST(FrontDoor, IdleAndStalledConnectionsAreClosed) {
  TempDir dir;
  // Sixty domains reading the 569 kB capture: an answer of some 9 MB that a
  // client can refuse to read.
  const std::string stats = dir / "xl.sock";
  Process server({"python3", "-c",
                  "import socket, sys\n"
                  "data = open(sys.argv[2], 'rb').read()\n"
                  "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(64)\n"
                  "while True:\n"
                  "  c, _ = s.accept()\n"
                  "  try: c.sendall(data)\n"
                  "  except OSError: pass\n"
                  "  c.close()\n",
                  stats, FixturePath("unix-128w16t-xl.json")},
                 dir.path(), dir / "xl.out", dir / "xl.err");
  ASSERT_TRUE(WaitFor([&] { return Exists(stats); }));
  ExporterOptions o;
  for (int i = 0; i < 60; ++i) o.sockets["d" + std::to_string(i)] = stats;
  o.args = {"--extended_metrics", "--idle_timeout", "1s", "--write_timeout", "1s"};
  Exporter e(dir, o);

  // Kept alive after an answer, then idle: closed after the idle time-out.
  int idle = Connect(e.port());
  SendAll(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[4096];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  auto idleFor = Took([&] { EXPECT_TRUE(ClosedWithin(idle, 5s)); });
  EXPECT_GE(idleFor, 800ms);
  ::close(idle);

  // Clients that ask for the big answer and never read it hold no thread:
  // more of them than the exporter has threads, and it still answers.
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // set before connecting, so the window stays small
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(e.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  auto full = Get(e.port(), "/metrics");
  ASSERT_EQ(full.status, 200);
  ASSERT_GT(full.body.size(), 8u << 20) << "the answer must outgrow the socket buffers";
  // Past the write time-out the stalled answers are abandoned: reading now
  // ends early, with less than the whole answer.
  std::this_thread::sleep_for(2s);
  for (int fd : stalled) {
    std::size_t got = 0;
    bool closed = false;
    for (auto until = Clock::now() + 5s; !closed && Clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0)
        got += static_cast<std::size_t>(n);
      else
        closed = true;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(got, full.body.size());
    ::close(fd);
  }
  EXPECT_EQ(e.Stop(), 0);
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeCa(dir, "ca");
    MakeCert(dir, "ca", "server");
    MakeCa(dir, "clients");
    MakeCert(dir, "clients", "prometheus");
    hash = Bcrypt(dir, "s3cret");
    ASSERT_TRUE(hash.starts_with("$2b$")) << hash;
  }
  std::unique_ptr<Exporter> Start(const std::string& web, std::vector<std::string> extra = {}) {
    WriteFile(dir / "web.yml", web);
    ExporterOptions o = WithSockets({{"alpha", uwsgi.statsAddress()}});
    o.args = {"--web_config_file", dir / "web.yml"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.waitReady = false;
    auto e = std::make_unique<Exporter>(dir, o);
    // Ready when it accepts (its signals are handled by then); "Listening"
    // comes before the bind, and TLS leaves /healthz over plain HTTP unanswered.
    EXPECT_TRUE(WaitFor(
        [&] {
          int fd = Connect(e->port());
          if (fd >= 0) ::close(fd);
          return fd >= 0 || !e->process().Running();
        },
        20s))
        << e->Stderr();
    return e;
  }
  std::string Url(const Exporter& e, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(e.port()) + path;
  }
  TempDir dir;
  Uwsgi uwsgi{dir.path(), "alpha"};
  std::string hash;
};

TEST_F(TlsTest, CertificatesVersionsClientCertificatesAndRenewal) {
  auto e = Start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  EXPECT_NE(e->Stdout().find("Listening and serving velkor on [https://127.0.0.1:"),
            std::string::npos);
  auto ok = CurlGet(dir, {"--cacert", dir / "ca.crt", Url(*e, "/metrics")});
  EXPECT_EQ(ok.status, 0) << ReadFile(dir / "curl.err");
  EXPECT_TRUE(ok.body.ends_with("|200")) << ok.body;
  EXPECT_NE(ok.body.find("uwsgi_app_requests{domain=\"alpha\"}"), std::string::npos);
  EXPECT_EQ(CurlGet(dir, {Url(*e, "/healthz")}).status, 60) << "an unknown CA is refused";

  // A renewed certificate, from another CA, is served on the next connection.
  MakeCa(dir, "ca2");
  MakeCert(dir, "ca2", "server2");
  std::filesystem::copy_file(dir / "server2.key", dir / "server.key.new");
  std::filesystem::copy_file(dir / "server2.crt", dir / "server.crt.new");
  std::filesystem::rename(dir / "server.key.new", dir / "server.key");
  std::filesystem::rename(dir / "server.crt.new", dir / "server.crt");
  EXPECT_EQ(CurlGet(dir, {"--cacert", dir / "ca2.crt", Url(*e, "/healthz")}).status, 0)
      << ReadFile(dir / "curl.err") << e->Log();
  EXPECT_NE(CurlGet(dir, {"--cacert", dir / "ca.crt", Url(*e, "/healthz")}).status, 0);
  EXPECT_NE(e->Log().find("Reloaded the TLS certificate from"), std::string::npos);

  // A renewal caught half-written is said once, however many connections
  // come, and the certificate served stays; the next change is tried again.
  auto count = [&](const std::string& what) { return Occurrences(e->Log(), what); };
  WriteFile(dir / "server.crt", "-----BEGIN CERTIFICATE-----\nMIIB");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(CurlGet(dir, {"--cacert", dir / "ca2.crt", Url(*e, "/healthz")}).status, 0)
        << ReadFile(dir / "curl.err");
  EXPECT_EQ(count("Failed to reload the TLS certificate"), 1u) << e->Log();
  std::filesystem::copy_file(dir / "server2.crt", dir / "server.crt.new");
  std::filesystem::rename(dir / "server.crt.new", dir / "server.crt");
  EXPECT_EQ(CurlGet(dir, {"--cacert", dir / "ca2.crt", Url(*e, "/healthz")}).status, 0);
  EXPECT_EQ(count("Reloaded the TLS certificate from"), 2u) << e->Log();
  EXPECT_EQ(e->Stop(), 0);

  e = Start(
      "tls_server_config:\n  cert_file: server2.crt\n  key_file: server2.key\n"
      "  min_version: TLS13\n");
  EXPECT_NE(CurlGet(dir, {"--cacert", dir / "ca2.crt", "--tls-max", "1.2", Url(*e, "/healthz")})
                .status,
            0);
  EXPECT_EQ(CurlGet(dir, {"--cacert", dir / "ca2.crt", "--tlsv1.3", Url(*e, "/healthz")}).status,
            0);
  EXPECT_EQ(e->Stop(), 0);

  e = Start(
      "tls_server_config:\n  cert_file: server2.crt\n  key_file: server2.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: clients.crt\n");
  EXPECT_NE(CurlGet(dir, {"--cacert", dir / "ca2.crt", Url(*e, "/healthz")}).status, 0);
  // Signed by another CA than the clients' one: refused too.
  EXPECT_NE(CurlGet(dir, {"--cacert", dir / "ca2.crt", "--cert", dir / "server.crt", "--key",
                          dir / "server.key", Url(*e, "/healthz")})
                .status,
            0);
  auto mutual = CurlGet(dir, {"--cacert", dir / "ca2.crt", "--cert", dir / "prometheus.crt",
                              "--key", dir / "prometheus.key", Url(*e, "/healthz")});
  EXPECT_EQ(mutual.status, 0) << ReadFile(dir / "curl.err");
  EXPECT_TRUE(mutual.body.ends_with("|200"));
  EXPECT_EQ(e->Stop(), 0);
}

TEST_F(TlsTest, BasicAuthGuardsEveryPathButHealth) {
  auto e = Start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                 "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                 "basic_auth_users:\n  prometheus: '" +
                 hash + "'\n  other: '" + Bcrypt(dir, "other") + "'\n");
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {{"-u", "prometheus:s3cret"}, "/metrics", 200},
           {{"-u", "prometheus:s3cret"}, "/metrics", 200},  // the second one from the cache
           {{"-u", "prometheus:s3cret"}, "/probe?domain=alpha", 200},
           {{"-u", "prometheus:wrong"}, "/metrics", 401},
           {{"-u", "other:s3cret"}, "/metrics", 401},
           {{"-u", "nobody:s3cret"}, "/metrics", 401},
           {{}, "/metrics", 401},
           {{}, "/", 401},
           {{"-H", "Authorization: Basic !!!"}, "/metrics", 401},
           {{"-H", "Authorization: Bearer cHJvbWV0aGV1czpzM2NyZXQ="}, "/metrics", 401},
           {{"-H", "Authorization: Basic cHJvbWV0aGV1czpzM2NyZXQ="}, "/metrics", 200},
           {{}, "/healthz", 200},
       }) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-D", dir / "head.txt", "--cacert", dir / "ca.crt", Url(*e, c.path)});
    auto r = CurlGet(dir, args);
    EXPECT_TRUE(r.body.ends_with("|" + std::to_string(c.status)))
        << c.path << " " << (c.args.empty() ? "" : c.args.back()) << ": " << r.body.substr(0, 200);
    std::string head = ReadFile(dir / "head.txt");
    EXPECT_NE(head.find("X-Frame-Options: deny"), std::string::npos) << head;
    if (c.status == 401) {
      EXPECT_NE(head.find("WWW-Authenticate: Basic"), std::string::npos) << head;
    }
  }
  EXPECT_EQ(e->Log().find("s3cret"), std::string::npos);

  // A real Prometheus scraping over TLS with basic_auth.
  int promPort = FreePort();
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: velkor\n"
            "    scheme: https\n    tls_config:\n      ca_file: " + dir / "ca.crt" +
                "\n    basic_auth:\n      username: prometheus\n      password: s3cret\n"
                "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(e->port()) +
                "']\n");
  Process prom({"prometheus", "--config.file=" + dir / "prometheus.yml",
                "--storage.tsdb.path=" + dir / "data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               dir.path(), dir / "prom.out", dir / "prom.err");
  auto query = [&](const std::string& q) { return Get(promPort, "/api/v1/query?query=" + q).body; };
  EXPECT_TRUE(WaitFor([&] { return query("up").find("\"1\"]") != std::string::npos; }, 60s))
      << query("up") << ReadFile(dir / "prom.err").substr(0, 3000);
  EXPECT_TRUE(WaitFor(
      [&] { return query("uwsgi_app_requests").find("alpha") != std::string::npos; }, 30s));
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  EXPECT_EQ(e->Stop(), 0);
}

// A web configuration that cannot be used stops the start, with the reason,
// before anything listens.
TEST_F(TlsTest, UnusableWebConfigurationStopsTheStart) {
  struct Case {
    std::string file;  // empty: no such file; "/": a directory
    std::string says;
  };
  for (const auto& c : std::vector<Case>{
           {"", "No such file or directory"},
           {"/", "Is a directory"},
           {"surplus: 1\n", "unknown key \"surplus\""},
           {"tls_server_config: [\n", "yaml"},
           {"tls_server_config:\n  cert_fil: server.crt\n", "unknown key \"cert_fil\""},
           {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
            "cannot load cert_file"},
           {"tls_server_config:\n  cert_file: server.crt\n  key_file: prometheus.key\n",
            "prometheus.key does not match cert_file"},
           {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            "  client_auth_type: Sometimes\n",
            "\"Sometimes\" is not one of NoClientCert, RequestClientCert"},
           {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            "  min_version: TLS14\n",
            "min_version: \"TLS14\" is not one of TLS10, TLS11, TLS12, TLS13"},
           {"basic_auth_users:\n  prometheus: plain\n", "not a bcrypt hash"},
       }) {
    std::filesystem::remove(dir / "web.yml");
    if (c.file == "/")
      std::filesystem::create_directory(dir / "web.yml");
    else if (!c.file.empty())
      WriteFile(dir / "web.yml", c.file);
    WriteFile(dir / "velkor.yaml", "port: " + std::to_string(FreePort()) +
                                       "\nlog:\n  log_path: " + dir /
                                       "v.log\nweb_config_file: " + dir / "web.yml\nsockets: {}\n");
    Process p({BinaryPath(), "-c", dir / "velkor.yaml"}, dir.path(), dir / "out", dir / "err");
    EXPECT_EQ(p.Wait(), 1) << c.file;
    std::string err = ReadFile(dir / "err");
    // One prefix naming the file, whatever the cause, and never twice: in
    // the log line and in the error the process ends with (its last line).
    EXPECT_NE(err.find("msg=\"SetUp error: web configuration " + dir / "web.yml: "),
              std::string::npos)
        << err;
    std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("web configuration " + dir / "web.yml: ")) << last;
    EXPECT_EQ(last.find("web configuration", 1), std::string::npos) << last;
    EXPECT_NE(last.find(c.says), std::string::npos) << c.says << "\n" << err;
    std::filesystem::remove(dir / "web.yml");
    EXPECT_EQ(ReadFile(dir / "out"), "") << "nothing listened";
  }
}

}  // namespace
