#pragma once
// The kernel's own view of a listening socket's accept queue, through
// NETLINK_SOCK_DIAG: what uWSGI cannot see for Unix sockets (it reports 0).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/error.h"

namespace metrics {

struct Backlog {
  double queued = 0;  // connections waiting to be accepted
  double limit = 0;   // the listen() backlog
};

// A listening TCP socket as the kernel reports it.
struct TcpListener {
  std::string address;  // numeric, as inet_ntop writes it
  int port;
  Backlog backlog;
};

// This host's listening sockets, asked of the kernel at most once per kind
// (Unix, TCP over IPv4 and IPv6) however many domains look them up: one
// snapshot serves a whole collection. Safe to use from several threads.
class Listeners {
 public:
  // The listening sockets among names, as uWSGI names them in "sockets": a
  // Unix path ("@name" for an abstract one) or a TCP "host:port" (an empty
  // or wildcard host matches any address, localhost either loopback one). A
  // name missing from the answer could not be measured: no such listener
  // in this network namespace. The error says why nothing could be
  // measured at all.
  [[nodiscard]] utils::Result<std::map<std::string, Backlog>> Backlogs(
      const std::vector<std::string>& names);

 private:
  std::once_flag unixOnce_, tcpOnce_;
  std::map<std::string, Backlog> unix_;
  std::vector<TcpListener> tcp_;
  std::string unixError_, tcpError_;
};

// A snapshot of its own for these names alone.
[[nodiscard]] utils::Result<std::map<std::string, Backlog>> ListenBacklogs(
    const std::vector<std::string>& names);

// Whether an instance whose stats server is at address runs on this host, so
// that its sockets are this host's listeners: a Unix socket, or a loopback
// host (127.0.0.0/8, ::1, localhost). Another host's socket names would
// only find this host's listeners of the same port.
[[nodiscard]] bool LocalStatsAddress(const std::string& address);

}  // namespace metrics
