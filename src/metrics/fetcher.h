#pragma once
// Fetches one uWSGI stats document: from a Unix-domain socket when the
// address has no colon, else with an HTTP GET. Logs progress at debug level
// on the collection logger and never logs failures itself.
//
// Holds no state of its own between fetches: fetches may run concurrently.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "logger/log.h"
#include "metrics/stats.h"

namespace metrics {

using SocketMap = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kHTTPTimeout{5000};
// A stats server that accepts and never closes must not hold the collector
// lock for ever; short enough that a scrape still ends well inside
// Prometheus's default 10 s scrape timeout.
inline constexpr std::chrono::milliseconds kUnixTimeout{3000};
// A stats document of a 128-worker, 16-thread instance is about 0.6 MB; this
// leaves ample room while bounding what a misbehaving server can make us hold.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;
inline constexpr std::size_t kPreviewBytes = 200;

class MetricsCollector {
 public:
  MetricsCollector(const SocketMap& socketDomains, const SocketMap& socketTypes,
                   logger::Logger& log, DecodeOptions decode = {})
      : socketDomains_(socketDomains), socketTypes_(socketTypes), log_(log), decode_(decode) {}

  // Fetches and decodes the stats document at address (it collects no
  // metrics): a newly made record owned by the caller, or the error text.
  [[nodiscard]] utils::Result<UWSGIStats> collectInstanceMetrics(const std::string& address);
  // The same, logging to log, and giving up at the deadline when there is one
  // and it comes before the read's own limit (the error then says that the
  // scrape deadline passed).
  [[nodiscard]] utils::Result<UWSGIStats> collectInstanceMetrics(
      const std::string& address, logger::Sink& log,
      const std::optional<std::chrono::steady_clock::time_point>& deadline);

 private:
  // The socket configuration's maps, shared, not copied. The fetch reads
  // neither: the transport follows from the address, never from a type.
  [[maybe_unused]] const SocketMap& socketDomains_;
  [[maybe_unused]] const SocketMap& socketTypes_;
  logger::Logger& log_;
  DecodeOptions decode_;
};

MetricsCollector NewMetricsCollector(const SocketMap& domains, const SocketMap& types,
                                     logger::Logger& log, DecodeOptions decode = {});

// No error for an address with a colon or a path that is a socket.
[[nodiscard]] utils::Result<> checkSocket(const std::string& path);

}  // namespace metrics
