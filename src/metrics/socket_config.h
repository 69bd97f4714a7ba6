#pragma once
// Which uWSGI stats servers to read: domain to address, and domain to socket
// type (shown at start-up only). Filled once at start-up, read afterwards.
#include <string>
#include <vector>

#include "metrics/fetcher.h"

namespace metrics {

struct Config {
  SocketMap Sockets;      // "sockets"
  SocketMap SocketTypes;  // "socket_types"
};

// The process-wide socket configuration.
Config& SocketConfig();

inline const std::vector<std::string> kSearchList = {"/etc/varn-exporter/velkor.yaml",
                                                     "config/velkor.yaml", "velkor.yaml"};

// On success the configuration holds exactly what the file says; a file that
// cannot be read leaves it as it was.
// The same from the file's content; a failure leaves both maps empty.
[[nodiscard]] utils::Result<> DecodeSocketConfig(const std::string& content, Config& into);

[[nodiscard]] utils::Result<> LoadConfigFromFile(const std::string& path,
                                                 Config& into = SocketConfig());

}  // namespace metrics
