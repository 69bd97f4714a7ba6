#pragma once
// The HTTP/1.x server: one coroutine per connection on a small pool of I/O
// threads, handlers that may block run on a separate pool, and a graceful
// shutdown under a deadline.
//
// Thread safety: ListenAndServe runs on one thread; Shutdown may be called
// from any other.
#include <chrono>
#include <memory>
#include <string>

#include "server/http.h"
#include "utils/error.h"

namespace server {

class HttpServer {
 public:
  HttpServer(std::string address, std::shared_ptr<Handler> handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and serves until Shutdown; returns no error then, or the error that
  // kept it from listening.
  [[nodiscard]] utils::Result<> ListenAndServe();

  enum class ShutdownOutcome { Completed, TimedOut };
  // Stops accepting, closes idle connections and waits for requests in
  // progress to finish until the deadline.
  ShutdownOutcome Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" ("[v6]:port" too); an empty host means every interface.
[[nodiscard]] utils::Result<std::pair<std::string, std::string>> SplitHostPort(
    const std::string& address);

}  // namespace server
