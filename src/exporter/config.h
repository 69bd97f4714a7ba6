#pragma once
// The exporter's configuration: built-in defaults overlaid by the YAML file
// named by --config.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "logger/config.h"
#include "utils/error.h"

namespace exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/varn-exporter/velkor.yaml";

struct Config {
  logger::Config Logging;   // "log"
  std::string Address;      // "address"
  std::int64_t Port = 0;    // "port"
  std::string MetricsPath;  // "metricsPath"
};

// level "debug", "/var/log/exporter.log", "10MB", 168h, 127.0.0.1:8080, "/metrics".
const Config& DefaultConfig();

// The --config flag's value.
extern std::string configFile;

// Start-up step: gives the help flag its short letter, declares --config/-c,
// and creates the process-wide collector Registry.
void StartUp();

// Overlays cfg with the first YAML document of content. Absent keys keep
// their value, keys of other readers are ignored, an empty value sets the
// field to empty or zero. A value of the wrong type is an error, but every
// other key is still applied. A syntax error changes nothing.
[[nodiscard]] utils::Result<> DecodeConfig(const std::string& content, Config& cfg);
[[nodiscard]] utils::Result<> DecodeSettings(const std::string& content, config::Settings& s,
                                             bool requireDocument);

// Fills target from the file named by --config.
[[nodiscard]] utils::Result<> Unpack(config::Settings& target);

// Loads the first YAML document (a Null node when there is none). Control
// characters and malformed UTF-8 are refused before parsing.
[[nodiscard]] utils::Result<YAML::Node> LoadYaml(const std::string& content);

// Reads a whole file; the error names the operation and the path.
[[nodiscard]] utils::Result<std::string> ReadFile(const std::string& path);

}  // namespace exporter
