/*
 * Loads the uWSGI socket configuration from YAML and finds stats sockets on disk from discovery
 * patterns. DecodeSocketConfig resets the Config, decodes the sockets, socket_types and discover
 * keys, and checks each pattern with DomainSegment. LoadConfigFromFile reads one file into it,
 * FindSocketConfig tries each path of kSearchList in order, and LoadSocketConfig adds the start-up
 * log lines. Discover, called on its own, expands each pattern with glob and maps the name at the
 * {domain} segment to the socket path found.
 */
#include "metrics/socket_config.h"

#include <fmt/format.h>
#include <glob.h>

#include <algorithm>

#include "config/yaml.h"
#include "utils/file.h"

namespace metrics {

utils::Result<> DecodeSocketConfig(const std::string& content, Config& into) {
  // Every attempt starts afresh, so nothing of an unparsable file stays.
  into = Config{};
  // Every failure path resets the configuration again and prefixes the cause with "failed to parse
  // config file: ", so a partly decoded file never reaches the caller.
  auto parseError = [&into](const utils::Error& why) {
    into = Config{};
    return std::unexpected(utils::Error::Wrap("failed to parse config file: ", why));
  };
  auto root = config::LoadYaml(content);
  if (!root) return parseError(root.error());
  // Unlike the exporter's own keys, a value of the wrong shape fails the file.
  const config::Key keys[] = {{"sockets", &into.Sockets, {}, {}},
                              {"socket_types", &into.SocketTypes, {}, {}},
                              {"discover", &into.Discover, {}, {}}};
  if (auto ok = config::Decode(*root, keys, "metrics.Config"); !ok) return parseError(ok.error());
  // Checked here so that one bad pattern fails the whole file, instead of being passed over later
  // by Discover.
  for (const auto& pattern : into.Discover)
    if (!DomainSegment(pattern))
      return parseError(utils::Error(fmt::format(
          "discover: the pattern \"{}\" must hold {{domain}} once, as a whole path segment",
          pattern)));
  return {};
}

std::optional<std::size_t> DomainSegment(std::string_view pattern) {
  constexpr std::string_view kDomain = "{domain}";
  auto at = pattern.find(kDomain);
  // Absent or present twice both fail: the second find starts just past the first match.
  if (at == std::string_view::npos || pattern.find(kDomain, at + 1) != std::string_view::npos)
    return std::nullopt;
  auto end = at + kDomain.size();
  // The marker must be bounded by '/' or by the pattern's ends, so "app-{domain}" or
  // "{domain}.sock" fails.
  if ((at != 0 && pattern[at - 1] != '/') || (end != pattern.size() && pattern[end] != '/'))
    return std::nullopt;
  // In /run/uwsgi/app/{domain}/stats.sock the marker starts at 15 with four '/' before it, so the
  // segment is 4.
  return static_cast<std::size_t>(std::count(pattern.begin(), pattern.begin() + at, '/'));
}

SocketMap Discover(const std::vector<std::string>& patterns) {
  SocketMap found;
  for (const auto& pattern : patterns) {
    auto segment = DomainSegment(pattern);
    if (!segment) continue;
    std::string wildcard = pattern;
    // DomainSegment has just found the marker, so find cannot return npos here; 8 is the marker's
    // length.
    wildcard.replace(wildcard.find("{domain}"), 8, "*");
    glob_t g{};
    // GLOB_NOSORT leaves the order to the file system, so among one pattern's matches the first
    // listed takes a repeated domain.
    if (::glob(wildcard.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        std::string_view path = g.gl_pathv[i];
        // An address with a colon is read over HTTP: such a path could not be
        // read as the socket it is.
        if (path.find(':') != std::string_view::npos) continue;
        // The domain is the path's segment where the pattern has {domain}:
        // the other glob characters match within their own segments.
        std::size_t from = 0;
        // Steps past one '/' per segment: for /run/uwsgi/app/shop/stats.sock and segment 4, from
        // ends at 15 and to is 19, giving "shop".
        for (std::size_t n = 0; n < *segment; ++n) from = path.find('/', from) + 1;
        auto to = path.find('/', from);
        std::string domain(path.substr(from, to == std::string_view::npos ? to : to - from));
        // Earlier patterns take precedence over later ones; an empty name is dropped.
        if (!domain.empty() && !found.contains(domain)) found.emplace(domain, path);
      }
    }
    ::globfree(&g);
  }
  return found;
}

utils::Result<> LoadConfigFromFile(const std::string& path, Config& into) {
  auto content = utils::ReadFile(path);
  if (!content)
    return std::unexpected(utils::Error::Wrap("failed to read config file: ", content.error()));
  return DecodeSocketConfig(*content, into);
}

utils::Result<Config> FindSocketConfig(logger::Logger& log) {
  Config config;
  for (const auto& path : kSearchList) {
    auto ok = LoadConfigFromFile(path, config);
    if (ok) {
      config.Path = path;
      return config;
    }
    // A file that is there but cannot be used is said, not passed over.
    if (utils::FileExists(path)) log.Warnf("Skipped socket configuration {}: {}", path, ok.error().What());
  }
  return utils::Fail("Failed to load config from any location");
}

utils::Result<Config> LoadSocketConfig(logger::Logger& log) {
  auto found = FindSocketConfig(log);
  if (!found) {
    log.Error(found.error().What());
    return found;
  }
  Config config = std::move(*found);
  log.Infof("Loaded config from: {}", config.Path);
  if (!config.Discover.empty())
    log.Infof("Discovering uWSGI domains with {} pattern(s)", config.Discover.size());
  // With no fixed sockets there is nothing to list; the warning is given only when discovery is
  // off as well.
  if (config.Sockets.empty()) {
    if (config.Discover.empty()) log.Warn("No uWSGI sockets configured");
    return config;
  }
  log.Infof("Loaded {} uWSGI socket configurations", config.Sockets.size());
  for (const auto& [domain, address] : config.Sockets) {
    auto it = config.SocketTypes.find(domain);
    // A non-empty type from socket_types is shown as given; otherwise an address holding ':' is
    // shown as tcp and any other as unix.
    std::string type = it != config.SocketTypes.end() && !it->second.empty()
                           ? it->second
                           : (address.find(':') != std::string::npos ? "tcp" : "unix");
    log.Debugf("Socket config - Domain: {}, Path: {}, Type: {}", domain, address, type);
  }
  return config;
}

}  // namespace metrics
