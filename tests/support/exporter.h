#pragma once
// The built exporter as a process in its own temp directory.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace support {

struct ExporterOptions {
  std::map<std::string, std::string> sockets;  // domain -> address
  std::string level = "debug";
  std::string maxSize = "10MB";
  std::string maxAge = "168h";
  std::string metricsPath = "/metrics";
  std::string extraYaml;          // appended to the configuration
  std::vector<std::string> args;  // extra command-line arguments
  bool waitReady = true;
  int port = 0;  // 0: a free one
};

using Sockets = std::map<std::string, std::string>;  // domain -> address

inline ExporterOptions WithSockets(Sockets sockets) {
  ExporterOptions o;
  o.sockets = std::move(sockets);
  return o;
}

class Exporter {
 public:
  Exporter(const TempDir& dir, ExporterOptions o = {});
  // The defaults, reading these stats servers (domain -> address).
  Exporter(const TempDir& dir, Sockets sockets) : Exporter(dir, WithSockets(std::move(sockets))) {}
  int port() const { return port_; }
  Process& process() { return *proc_; }
  std::string Stdout() const { return ReadFile(dir_ + "/exporter.out"); }
  std::string Stderr() const { return ReadFile(dir_ + "/exporter.err"); }
  std::string Log() const { return ReadFile(dir_ + "/log/velkor.log"); }
  std::string logPath() const { return dir_ + "/log/velkor.log"; }
  // Sends the signal and returns the exit status.
  std::optional<int> Stop(int signo = 15);

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace support
