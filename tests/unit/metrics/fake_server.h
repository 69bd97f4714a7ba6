/*
 * Test doubles for uWSGI stats servers that are used by the metrics tests. A Server owns a
 * listening Unix or loopback TCP socket and a background thread that accepts each connection,
 * hands it to a Behaviour, and closes it when the Behaviour returns. Send writes a fixed body.
 * HttpAnswer first drains a request head, then wraps the body in an HTTP/1.1 response with
 * Content-Length. Destroying a Server sets its stop flag, joins the thread and closes the
 * listener, so a Behaviour that is still running delays the destructor.
 */
#pragma once
// Small stats servers for what a real uWSGI will not do on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace fake {

// Reads the whole file in binary mode, so CRLF sequences and any other bytes reach the server
// unchanged.
inline std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(VELKOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Loops because send may write only part of the buffer. It gives up without a word on an error or
// a closed peer. MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE in the test
// process.
inline void SendAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads an HTTP request head (or gives up after a short while).
inline void DrainRequest(int fd) {
  // Accumulates reads until the blank line that ends the head appears. Each wait is capped at 1 s,
  // and a timeout, end of stream or read error just returns, so a client that sends nothing still
  // gets an answer.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Accepts connections until destroyed and runs the behaviour on each.
class Server {
 public:
  using Behaviour = std::function<void(int fd)>;

  // Removes any file left at the path before bind, so a rerun in the same directory can bind
  // again. The path is truncated to fit sun_path. port() reports 0 for these servers.
  static Server Unix(const std::string& path, Behaviour b) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    return Server(fd, 0, std::move(b));
  }
  static Server Tcp(Behaviour b) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return Server(fd, ntohs(a.sin_port), std::move(b));
  }

  // The moved-from object keeps fd -1, a null stop flag and a thread that cannot be joined, so its
  // destructor neither stops the worker nor closes the listener that now belongs to the new
  // object.
  Server(Server&& o) noexcept
      : fd_(o.fd_), port_(o.port_), stop_(std::move(o.stop_)), thread_(std::move(o.thread_)) {
    o.fd_ = -1;
  }
  // Order matters: the flag is set first, the join waits for the worker to notice it, and only
  // then is the descriptor closed, so the worker never polls a closed fd.
  ~Server() {
    if (stop_) *stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  Server(int fd, int port, Behaviour b)
      : fd_(fd), port_(port), stop_(std::make_shared<std::atomic<bool>>(false)) {
    auto stop = stop_;
    // The thread copies fd and holds its own shared_ptr to the flag, so it never depends on the
    // Server object, which may have moved. The 50 ms poll limits how long a stop request goes
    // unnoticed between connections.
    thread_ = std::thread([fd, stop, b = std::move(b)] {
      while (!*stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        b(c);
        ::close(c);
      }
    });
  }
  // -1 once ownership has moved to another Server.
  int fd_;
  int port_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

inline Server::Behaviour Send(std::string body) {
  return [body = std::move(body)](int fd) { SendAll(fd, body); };
}

inline Server::Behaviour HttpAnswer(std::string status, std::string body) {
  // Content-Length is the body's byte count, and Connection: close tells the client that no second
  // request will be served.
  return [status = std::move(status), body = std::move(body)](int fd) {
    DrainRequest(fd);
    SendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
  };
}

}  // namespace fake
