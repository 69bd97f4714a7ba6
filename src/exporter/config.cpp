#include "exporter/config.h"

#include "exporter/registry.h"
#include "logger/log.h"
#include "utils/file.h"

namespace exporter {

void StartUp() { InitRegistry(); }

ConfigFile ReadConfigFile(const std::string& path) {
  return {path, utils::FileExists(path), utils::ReadFile(path)};
}

utils::Result<> Unpack(const ConfigFile& file, config::Settings& target) {
  auto& log = logger::Log();
  if (!file.Exists) {
    log.Errorf("{} file not found", file.Path);
    log.Debug("Use default config");
    return {};
  }
  if (!file.Content) {
    log.Error("Failed to open config file: " + file.Content.error().What());
    return std::unexpected(file.Content.error());
  }
  return DecodeSettings(*file.Content, target, /*requireDocument=*/true);
}

}  // namespace exporter
