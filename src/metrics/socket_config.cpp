#include "metrics/socket_config.h"

#include "exporter/config.h"
#include "utils/file.h"

namespace metrics {

Config& SocketConfig() {
  static auto* config = new Config;  // never torn down, like the collection logger
  return *config;
}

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
  if (auto ok = config::Decode(*root, exporter::SocketKeys(into.Sockets, into.SocketTypes),
                               "metrics.Config");
      !ok)
    return parseError(ok.error());
  return {};
}

utils::Result<> LoadConfigFromFile(const std::string& path, Config& into) {
  auto content = utils::ReadFile(path);
  if (!content)
    return std::unexpected(utils::Error::Wrap("failed to read config file: ", content.error()));
  return DecodeSocketConfig(*content, into);
}

}  // namespace metrics
