/*
 * Starts the built exporter as a child process inside a test's temp directory. The constructor
 * writes config/velkor.yaml from ExporterOptions and starts the binary with --config pointing at
 * that file, with any extra arguments appended. It can then poll /healthz until the exporter
 * answers or exits. Stop sends a signal and waits up to ten seconds for the exit status.
 */
#include "exporter.h"

#include <sys/stat.h>

namespace support {

Exporter::Exporter(const TempDir& dir, ExporterOptions o)
    : dir_(dir.path()), port_(o.port != 0 ? o.port : FreePort()) {
  ::mkdir((dir_ + "/config").c_str(), 0755);
  std::string yaml = "log:\n  level: " + o.level + "\n  log_path: " + dir_ +
                     "/log/velkor.log\n  max_size: " + o.maxSize + "\n  max_age: " + o.maxAge +
                     "\naddress: 127.0.0.1\nport: " + std::to_string(port_) +
                     "\nmetricsPath: " + o.metricsPath + "\nsockets:\n";
  // Each address is written in double quotes, so a host:port is read as a string.
  for (const auto& [domain, address] : o.sockets) yaml += "  " + domain + ": \"" + address + "\"\n";
  // With no sockets, "{}" makes the sockets key an empty mapping; a bare "sockets:" would be null
  // in YAML.
  if (o.sockets.empty()) yaml += "  {}\n";
  yaml += o.extraYaml;
  WriteFile(dir_ + "/config/velkor.yaml", yaml);
  std::vector<std::string> argv = {BinaryPath(), "--config", dir_ + "/config/velkor.yaml"};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  proc_ = std::make_unique<Process>(argv, dir_, dir_ + "/exporter.out", dir_ + "/exporter.err");
  // The poll also ends when the child exits, for example on a configuration error. Its result is
  // ignored, so a start that times out after 20s is left for the test to detect.
  if (o.waitReady)
    WaitFor([&] { return Get(port_, "/healthz").status == 200 || !proc_->Running(); }, 20s);
}

std::optional<int> Exporter::Stop(int signo) {
  proc_->Signal(signo);
  return proc_->Wait(10s);
}

}  // namespace support
