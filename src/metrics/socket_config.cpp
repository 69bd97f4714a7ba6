#include "metrics/socket_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "exporter/config.h"

namespace metrics {
namespace {

utils::Result<SocketMap> DecodeMap(const YAML::Node& n, std::string_view key) {
  SocketMap out;
  if (n.IsNull()) return out;
  if (!n.IsMap())
    return utils::Fail(
        fmt::format("line {}: cannot unmarshal {} into map[string]string (key \"{}\")",
                    n.Mark().line + 1, n.IsSequence() ? "!!seq" : "!!str", key));
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull()))
      return utils::Fail(
          fmt::format("line {}: \"{}\" must map names to text", kv.first.Mark().line + 1, key));
    out[kv.first.Scalar()] = kv.second.IsNull() ? std::string() : kv.second.Scalar();
  }
  return out;
}

}  // namespace

Config& SocketConfig() {
  static auto* config = new Config;  // never torn down, like the collection logger
  return *config;
}

utils::Result<> DecodeSocketConfig(const std::string& content, Config& into) {
  // Every attempt starts from fresh maps, so nothing of an unparsable file stays.
  into.Sockets.clear();
  into.SocketTypes.clear();
  auto parseError = [](const std::string& why) {
    return std::unexpected(utils::Error::Wrap("failed to parse config file: ", utils::Error(why)));
  };
  try {
    auto loaded = exporter::LoadYaml(content);
    if (!loaded) return parseError(loaded.error().What());
    const YAML::Node& root = *loaded;
    if (root.IsNull()) return {};
    if (!root.IsMap()) return parseError("the document is not a mapping");
    Config parsed;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key != "sockets" && key != "socket_types") continue;
      auto m = DecodeMap(kv.second, key);
      if (!m) return parseError(m.error().What());
      (key == "sockets" ? parsed.Sockets : parsed.SocketTypes) = std::move(*m);
    }
    into = std::move(parsed);
  } catch (const YAML::Exception& e) {
    return parseError(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return parseError(e.what());
  }
  return {};
}

utils::Result<> LoadConfigFromFile(const std::string& path, Config& into) {
  auto content = exporter::ReadFile(path);
  if (!content)
    return std::unexpected(utils::Error::Wrap("failed to read config file: ", content.error()));
  return DecodeSocketConfig(*content, into);
}

}  // namespace metrics
