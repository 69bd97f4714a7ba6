#pragma once
// The kernel's own view of a listening socket's accept queue, through
// NETLINK_SOCK_DIAG: what uWSGI cannot see for Unix sockets (it reports 0).
#include <map>
#include <string>
#include <vector>

#include "utils/error.h"

namespace metrics {

struct Backlog {
  double queued = 0;  // connections waiting to be accepted
  double limit = 0;   // the listen() backlog
};

// The listening sockets among names, as uWSGI names them in "sockets": a
// Unix path ("@name" for an abstract one) or a TCP "host:port" (an empty or
// wildcard host matches any address). A name missing from the answer could
// not be measured: no such listener in this network namespace. The error
// says why nothing could be measured at all.
[[nodiscard]] utils::Result<std::map<std::string, Backlog>> ListenBacklogs(
    const std::vector<std::string>& names);

// Whether an instance whose stats server is at address runs on this host, so
// that its sockets are this host's listeners: a Unix socket, or a loopback
// host (127.0.0.0/8, ::1, localhost). Another host's socket names would
// only find this host's listeners of the same port.
[[nodiscard]] bool LocalStatsAddress(const std::string& address);

}  // namespace metrics
