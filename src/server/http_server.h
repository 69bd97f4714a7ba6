#pragma once
// The HTTP/1.x server: one coroutine per connection on a small pool of I/O
// threads, blocking routes served on a separate pool, and a graceful shutdown
// under a deadline. It owns the process's one io_context; the signal watch
// runs on it too.
//
// Thread safety: ListenAndServe runs on one thread (the serving task);
// Shutdown may be called from any other.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "server/mux.h"
#include "utils/error.h"

namespace server {

class HttpServer {
 public:
  HttpServer(std::string address, std::shared_ptr<ServeMux> mux);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Joins the blocking pool: waits for requests still being served there.
  ~HttpServer();

  boost::asio::io_context& Context();

  // Binds and serves on the calling thread plus one more I/O thread until
  // Shutdown; returns no error then, or the error that kept it from
  // listening. Every I/O thread has ended when it returns.
  [[nodiscard]] utils::Result<> ListenAndServe();

  enum class ShutdownOutcome { Completed, TimedOut };
  // Stops accepting, closes idle connections and waits for requests in
  // progress to finish until the deadline, then stops the I/O threads.
  ShutdownOutcome Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" ("[v6]:port" too); an empty host means every interface.
[[nodiscard]] utils::Result<std::pair<std::string, std::string>> SplitHostPort(
    const std::string& address);

}  // namespace server
