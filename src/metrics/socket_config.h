#pragma once
// Which uWSGI stats servers to read: domain to address, and domain to socket
// type (shown at start-up only). Filled once at start-up, read afterwards.
#include <string>
#include <vector>

#include "logger/log.h"
#include "metrics/fetcher.h"

namespace metrics {

struct Config {
  SocketMap Sockets;      // "sockets"
  SocketMap SocketTypes;  // "socket_types"
};

inline const std::vector<std::string> kSearchList = {"/etc/varn-exporter/velkor.yaml",
                                                     "config/velkor.yaml", "velkor.yaml"};

// From the file's content; a failure leaves both maps empty.
[[nodiscard]] utils::Result<> DecodeSocketConfig(const std::string& content, Config& into);

// On success the configuration holds exactly what the file says; a file that
// cannot be read leaves it as it was.
[[nodiscard]] utils::Result<> LoadConfigFromFile(const std::string& path, Config& into);

// The collection's start-up: the first usable file of the search list, with
// the collection's lines ("Loaded config from: ...", the sockets), or the
// error "Failed to load config from any location", already logged.
[[nodiscard]] utils::Result<Config> LoadSocketConfig(logger::Logger& log);

}  // namespace metrics
