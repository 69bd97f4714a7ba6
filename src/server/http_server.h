#pragma once
// The HTTP/1.x server: one coroutine per connection on a small pool of I/O
// threads, blocking routes served on a separate pool, and a graceful shutdown
// under a deadline. Optionally TLS and basic auth (every path but /healthz);
// time-outs and a connection cap always. It owns the process's one
// io_context, which main runs; the signal watch runs on it too.
//
// Thread safety: Listen, then Run, on one thread; Shutdown from any thread,
// the io_context's included.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/mux.h"
#include "utils/error.h"
#include "web/basic_auth.h"
#include "web/tls.h"

namespace server {

// What guards the front door. The defaults hold against a client that opens
// connections and never finishes a request.
struct HttpOptions {
  // A request must be read within this, counted from the accept on a new
  // connection and from the first byte of a further request on a kept one.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  // A kept-alive connection with no request begun is closed after this.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // An answer not taken by the client within this is abandoned (never less
  // than the request's scrape time-out).
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // Open connections at most: at the limit the oldest idle or still-reading
  // one makes room; when every one is being served, the new one is closed.
  std::size_t maxConnections = 512;
  std::shared_ptr<web::TlsContext> tls;    // none: plain HTTP
  std::shared_ptr<web::BasicAuth> auth;    // none: no credentials asked for
  std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
};

class HttpServer {
 public:
  HttpServer(std::string address, std::shared_ptr<ServeMux> mux, HttpOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Joins the blocking pool (waits for requests still being served there,
  // each bounded by its own limits), then lets what the stop cut off end.
  ~HttpServer();

  boost::asio::io_context& Context();

  // Binds the address and starts accepting on the io_context, or returns
  // the error that kept it from listening.
  [[nodiscard]] utils::Result<> Listen();
  // Runs the io_context on the calling thread and one more I/O thread until
  // a Shutdown has ended; every I/O thread has ended when it returns.
  void Run();

  enum class ShutdownOutcome { Completed, TimedOut };
  // Stops accepting and closes idle connections at once; when the requests
  // in progress have finished, or the deadline passed first (they are cut
  // off then), calls done with the outcome on an I/O thread and stops the
  // io_context.
  void Shutdown(std::chrono::steady_clock::time_point deadline,
                std::function<void(ShutdownOutcome)> done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" ("[v6]:port" too); an empty host means every interface.
[[nodiscard]] utils::Result<std::pair<std::string, std::string>> SplitHostPort(
    const std::string& address);

}  // namespace server
