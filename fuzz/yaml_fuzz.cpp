// The YAML readers: the exporter's settings and the socket configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/yaml.h"
#include "exporter/config.h"
#include "metrics/socket_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  exporter::Config c = exporter::DefaultConfig();
  (void)exporter::DecodeConfig(content, c);
  // A document that does not load changes nothing.
  if (!config::LoadYaml(content) &&
      (c.Port != 8080 || c.Address != "127.0.0.1" || c.MetricsPath != "/metrics" ||
       c.Logging.Level != "debug" || c.Logging.MaxAge != exporter::DefaultConfig().Logging.MaxAge))
    __builtin_trap();
  exporter::Config s;
  (void)exporter::DecodeSettings(content, s, true);
  metrics::Config sockets;
  if (!metrics::DecodeSocketConfig(content, sockets) && !sockets.Sockets.empty()) __builtin_trap();
  return 0;
}
