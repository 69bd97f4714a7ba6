// The whole request path: the bytes of one connection, as a client sends
// them, to a running HTTP server with the routes' kinds (a plain one, a
// blocking one, redirects, 404), read until the server closes. Every input
// must leave the server answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "server/mux.h"

namespace {

class Fixed final : public server::BlockingHandler {
 public:
  bool Admit(server::ResponseWriter&, const server::HttpRequest&) override { return true; }
  void Serve(server::ResponseWriter& w, const server::HttpRequest& r) override {
    w.SetHeader("Content-Type", "text/plain");
    w.Write("metrics of " + r.path + "\n");
  }
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends bytes on a fresh connection, ends its sending side and reads until
// the server closes (or a second passes); what came back.
std::string Exchange(int port, const std::uint8_t* data, std::size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (int waited = 0; waited < 1000;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      waited += 50;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

struct Running {
  Running() : port(FreePort()) {
    auto mux = std::make_shared<server::ServeMux>();
    mux->Handle("/healthz", std::make_shared<server::HandlerFunction>(
                                [](server::ResponseWriter& w, const server::HttpRequest&) {
                                  w.Write("ok\n");
                                }));
    mux->HandleBlocking("/metrics", std::make_shared<Fixed>());
    mux->HandleBlocking("/probe/", std::make_shared<Fixed>());
    http = std::make_unique<server::HttpServer>("127.0.0.1:" + std::to_string(port), mux);
    if (!http->Listen()) __builtin_trap();
    thread = std::thread([this] { http->Run(); });
  }
  int port;
  std::unique_ptr<server::HttpServer> http;
  std::thread thread;  // runs until the process ends
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* running = new Running;  // one server for every input
  (void)Exchange(running->port, data, size);
  static const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto answer =
      Exchange(running->port, reinterpret_cast<const std::uint8_t*>(health.data()), health.size());
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) __builtin_trap();
  return 0;
}
