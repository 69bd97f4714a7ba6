/*
 * Reads the --config file once into a ConfigFile, recording whether it exists, whether it opened,
 * and its text or the error. Unpack later decodes only the scrape settings from that record, so
 * the file is not read again.
 */
#include "exporter/config.h"

#include "exporter/registry.h"
#include "logger/log.h"
#include "utils/file.h"

namespace exporter {

void StartUp() { InitRegistry(); }

ConfigFile ReadConfigFile(const std::string& path) {
  ConfigFile f{path, utils::FileExists(path), false, {}};
  auto fd = utils::OpenFile(path);
  f.Opened = fd.has_value();
  f.Content = f.Opened ? utils::ReadAll(*fd, path) : std::unexpected(fd.error());
  return f;
}

utils::Result<> Unpack(const ConfigFile& file, config::Settings& target) {
  auto& log = logger::Log();
  // A missing file is not an error: the target keeps its values.
  if (!file.Exists) {
    log.Errorf("{} file not found", file.Path);
    log.Debug("Use default config");
    return {};
  }
  if (!file.Opened) {
    log.Error("Failed to open config file: " + file.Content.error().What());
    return std::unexpected(file.Content.error());
  }
  if (!file.Content) return std::unexpected(file.Content.error());  // reading failed
  return DecodeSettings(*file.Content, target, /*requireDocument=*/true);
}

}  // namespace exporter
