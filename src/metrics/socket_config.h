#pragma once
// Which uWSGI stats servers to read: domain to address, domain to socket
// type (shown at start-up only), and path patterns under which stats
// sockets are found as they come and go.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.h"
#include "metrics/fetcher.h"

namespace metrics {

struct Config {
  SocketMap Sockets;      // "sockets"
  SocketMap SocketTypes;  // "socket_types"
  // "discover": patterns such as /run/uwsgi/app/{domain}/stats.sock, the
  // segment {domain} naming the domain, glob characters allowed elsewhere.
  std::vector<std::string> Discover;
  std::string Path;  // the file it was read from
};

inline const std::vector<std::string> kSearchList = {"/etc/varn-exporter/velkor.yaml",
                                                     "config/velkor.yaml", "velkor.yaml"};

// From the file's content; a failure leaves it empty.
[[nodiscard]] utils::Result<> DecodeSocketConfig(const std::string& content, Config& into);

// On success the configuration holds exactly what the file says; a file that
// cannot be read leaves it as it was.
[[nodiscard]] utils::Result<> LoadConfigFromFile(const std::string& path, Config& into);

// The first usable file of the search list; one that is there but cannot be
// used is said (at warning level) and passed over.
[[nodiscard]] utils::Result<Config> FindSocketConfig(logger::Logger& log);

// The collection's start-up: the first usable file of the search list, with
// the collection's lines ("Loaded config from: ...", the sockets), or the
// error "Failed to load config from any location", already logged.
[[nodiscard]] utils::Result<Config> LoadSocketConfig(logger::Logger& log);

// Which path segment of a discovery pattern is {domain} (0 for the text
// before the first "/"), or nothing when the pattern does not hold it once
// as a whole segment.
std::optional<std::size_t> DomainSegment(std::string_view pattern);
// The domains the patterns find now: domain to socket path (the first
// pattern to find a name wins).
SocketMap Discover(const std::vector<std::string>& patterns);

}  // namespace metrics
