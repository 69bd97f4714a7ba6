#include "exporter/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>

#include "exporter/registry.h"
#include "logger/log.h"
#include "prom/metric.h"
#include "utils/duration.h"
#include "utils/file.h"
#include "utils/flags.h"

namespace exporter {

std::string configFile = kDefaultConfigPath;

const Config& DefaultConfig() {
  static const Config kDefaults{
      logger::Config{"debug", "/var/log/exporter.log", "10MB", 168 * utils::kHour},
      "127.0.0.1",
      8080,
      "/metrics",
  };
  return kDefaults;
}

void StartUp() {
  auto& app = utils::CommandLine();
  app.set_help_flag("-h,--help", "Show this help and exit");
  app.add_option("-c,--config", configFile, "Configuration file")->capture_default_str();
  InitRegistry();
}

utils::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return utils::Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Collects type errors while the rest of the document is still applied.
struct Decoder {
  std::vector<std::string> errors;

  static std::string Tag(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Map:
        return "!!map";
      case YAML::NodeType::Sequence:
        return "!!seq";
      default:
        return "!!str";
    }
  }
  void Mismatch(const YAML::Node& n, std::string_view into) {
    std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
    errors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1,
                                 Tag(n), shown, into));
  }

  void Text(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      out = n.Scalar();
    } else {
      Mismatch(n, "string");
    }
  }

  static std::optional<std::int64_t> ParseInt(std::string s) {
    std::erase(s, '_');
    bool neg = false;
    std::string_view v = s;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    if (v.starts_with("0x")) {
      base = 16;
      v.remove_prefix(2);
    } else if (v.starts_with("0o")) {
      base = 8;
      v.remove_prefix(2);
    }
    if (v.empty()) return std::nullopt;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    if (neg) {
      if (u > std::uint64_t{1} << 63) return std::nullopt;
      return static_cast<std::int64_t>(0 - u);
    }
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }

  static bool Quoted(const YAML::Node& n) { return n.Tag() == "!"; }

  void Int(const YAML::Node& n, std::int64_t& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    std::optional<std::int64_t> v;
    if (n.IsScalar() && !Quoted(n)) v = ParseInt(n.Scalar());
    if (v)
      out = *v;
    else
      Mismatch(n, "int");
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (n.IsNull()) {
      out = false;
      return;
    }
    static const std::map<std::string, bool> kWords = {
        {"true", true},   {"True", true}, {"TRUE", true}, {"false", false}, {"False", false},
        {"FALSE", false}, {"yes", true},  {"Yes", true},  {"YES", true},    {"no", false},
        {"No", false},    {"NO", false},  {"on", true},   {"On", true},     {"ON", true},
        {"off", false},   {"Off", false}, {"OFF", false}, {"y", true},      {"n", false}};
    if (n.IsScalar() && !Quoted(n)) {
      if (auto it = kWords.find(n.Scalar()); it != kWords.end()) {
        out = it->second;
        return;
      }
    }
    Mismatch(n, "bool");
  }

  // A duration is written as "168h" or as a bare integer of nanoseconds.
  void Duration(const YAML::Node& n, utils::Duration& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    if (n.IsScalar()) {
      if (!Quoted(n)) {
        if (auto v = ParseInt(n.Scalar())) {
          out = *v;
          return;
        }
      }
      if (auto d = utils::ParseDuration(n.Scalar())) {
        out = *d;
        return;
      } else {
        errors.push_back(fmt::format("line {}: {}", n.Mark().line + 1, d.error().What()));
        return;
      }
    }
    Mismatch(n, "time.Duration");
  }

  // Calls each field's decoder for the keys present, matched exactly.
  using FieldMap = std::map<std::string, std::function<void(const YAML::Node&)>>;
  void Struct(const YAML::Node& n, const FieldMap& fields, std::string_view typeName,
              const std::function<void()>& zero) {
    if (n.IsNull()) {
      zero();
      return;
    }
    if (!n.IsMap()) {
      Mismatch(n, typeName);
      return;
    }
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      if (auto it = fields.find(kv.first.Scalar()); it != fields.end()) it->second(kv.second);
    }
  }

  utils::Result<> Result() const {
    if (errors.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors) text += "\n  " + e;
    return utils::Fail(std::move(text));
  }
};

}  // namespace

utils::Result<YAML::Node> LoadYaml(const std::string& content) {
  // YAML allows neither control characters nor malformed UTF-8; refusing
  // them here keeps binary junk from passing as an odd but valid mapping.
  for (unsigned char c : content)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
      return utils::Fail("yaml: control characters are not allowed");
  if (!prom::IsValidUtf8(content)) return utils::Fail("yaml: invalid UTF-8 in the document");
  try {
    return YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return utils::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return utils::Fail(fmt::format("yaml: {}", e.what()));
  }
}

utils::Result<> DecodeConfig(const std::string& content, Config& cfg) {
  auto root = LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  Decoder d;
  Config next = cfg;  // a failure half-way never leaves a torn value behind
  try {
    auto& log = next.Logging;
    Decoder::FieldMap logFields = {
        {"level", [&](const YAML::Node& n) { d.Text(n, log.Level); }},
        {"log_path", [&](const YAML::Node& n) { d.Text(n, log.LogPath); }},
        {"max_size", [&](const YAML::Node& n) { d.Text(n, log.MaxSize); }},
        {"max_age", [&](const YAML::Node& n) { d.Duration(n, log.MaxAge); }},
    };
    Decoder::FieldMap fields = {
        {"log",
         [&](const YAML::Node& n) { d.Struct(n, logFields, "logger.Config", [&] { log = {}; }); }},
        {"address", [&](const YAML::Node& n) { d.Text(n, next.Address); }},
        {"port", [&](const YAML::Node& n) { d.Int(n, next.Port); }},
        {"metricsPath", [&](const YAML::Node& n) { d.Text(n, next.MetricsPath); }},
    };
    d.Struct(*root, fields, "exporter.Config", [] {});
  } catch (const std::exception& e) {
    return utils::Fail(fmt::format("yaml: {}", e.what()));
  }
  cfg = next;
  return d.Result();
}

utils::Result<> DecodeSettings(const std::string& content, config::Settings& s,
                               bool requireDocument) {
  auto root = LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  if (requireDocument && root->IsNull()) return utils::Fail("EOF");
  Decoder d;
  config::Settings next = s;
  try {
    Decoder::FieldMap fields = {
        {"scrape_uri", [&](const YAML::Node& n) { d.Text(n, next.ScrapeUri); }},
        {"insecure", [&](const YAML::Node& n) { d.Bool(n, next.Insecure); }},
    };
    d.Struct(*root, fields, "config.Settings", [] {});
  } catch (const std::exception& e) {
    return utils::Fail(fmt::format("yaml: {}", e.what()));
  }
  s = next;
  return d.Result();
}

utils::Result<> Unpack(config::Settings& target) {
  auto& log = logger::Log();
  if (!utils::FileExists(configFile)) {
    log.Errorf("{} file not found", configFile);
    log.Debug("Use default config");
    return {};
  }
  auto content = ReadFile(configFile);
  if (!content) {
    log.Error("Failed to open config file: " + content.error().What());
    return std::unexpected(content.error());
  }
  return DecodeSettings(*content, target, /*requireDocument=*/true);
}

}  // namespace exporter
