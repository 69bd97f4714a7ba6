#include "metrics/socket_config.h"

#include "config/yaml.h"
#include "utils/file.h"

namespace metrics {

utils::Result<> DecodeSocketConfig(const std::string& content, Config& into) {
  // Every attempt starts from fresh maps, so nothing of an unparsable file stays.
  into.Sockets.clear();
  into.SocketTypes.clear();
  auto parseError = [&into](const utils::Error& why) {
    into.Sockets.clear();
    into.SocketTypes.clear();
    return std::unexpected(utils::Error::Wrap("failed to parse config file: ", why));
  };
  auto root = config::LoadYaml(content);
  if (!root) return parseError(root.error());
  // Unlike the exporter's own keys, a value of the wrong shape fails the file.
  const config::Key keys[] = {{"sockets", &into.Sockets, {}, {}},
                              {"socket_types", &into.SocketTypes, {}, {}}};
  if (auto ok = config::Decode(*root, keys, "metrics.Config"); !ok) return parseError(ok.error());
  return {};
}

utils::Result<> LoadConfigFromFile(const std::string& path, Config& into) {
  auto content = utils::ReadFile(path);
  if (!content)
    return std::unexpected(utils::Error::Wrap("failed to read config file: ", content.error()));
  return DecodeSocketConfig(*content, into);
}

utils::Result<Config> LoadSocketConfig(logger::Logger& log) {
  Config config;
  bool loaded = false;
  for (const auto& path : kSearchList) {
    if (LoadConfigFromFile(path, config)) {
      log.Infof("Loaded config from: {}", path);
      loaded = true;
      break;
    }
  }
  if (!loaded) {
    log.Error("Failed to load config from any location");
    return utils::Fail("Failed to load config from any location");
  }
  if (config.Sockets.empty()) {
    log.Warn("No uWSGI sockets configured");
    return config;
  }
  log.Infof("Loaded {} uWSGI socket configurations", config.Sockets.size());
  for (const auto& [domain, address] : config.Sockets) {
    auto it = config.SocketTypes.find(domain);
    std::string type = it != config.SocketTypes.end() && !it->second.empty()
                           ? it->second
                           : (address.find(':') != std::string::npos ? "tcp" : "unix");
    log.Debugf("Socket config - Domain: {}, Path: {}, Type: {}", domain, address, type);
  }
  return config;
}

}  // namespace metrics
