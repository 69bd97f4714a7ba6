/*
 * Parses the web configuration YAML into a WebConfig, refusing unknown keys at the top level and
 * in both server sections. ParseTls reads tls_server_config and translates the format's names for
 * suites, curves, protocol versions and client policies into OpenSSL's names and constants through
 * lookup tables. It resolves file paths against the file's directory and checks that the settings
 * fit together. ParseWebConfig also reads response headers from a fixed set and bcrypt-prefixed
 * basic_auth_users, turning yaml-cpp exceptions into errors. LoadWebConfig reads the file and
 * supplies its directory.
 */
#include "web/web_config.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "config/yaml.h"
#include "utils/file.h"

namespace web {
namespace {

// The format's names of TLS 1.2 suites (Go's), with OpenSSL's names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCipherSuites{{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
}};

// List joins the right-hand names into the group list that build hands to
// SSL_CTX_set1_groups_list.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

constexpr std::array<std::pair<std::string_view, int>, 4> kVersions{{
    {"TLS10", TLS1_VERSION},
    {"TLS11", TLS1_1_VERSION},
    {"TLS12", TLS1_2_VERSION},
    {"TLS13", TLS1_3_VERSION},
}};

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuth{{
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
}};

// The headers an operator may add; the others are the server's own.
constexpr std::array<std::string_view, 5> kHeaders{
    "Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options", "X-XSS-Protection",
    "Content-Security-Policy"};

// The names of a table, or the entries of a list, joined by ", ".
template <class Table>
std::string Names(const Table& table) {
  std::string out;
  for (const auto& entry : table) {
    std::string_view name;
    // Pair tables give their first column; plain lists such as kHeaders give the entry itself.
    if constexpr (requires { entry.first; })
      name = entry.first;
    else
      name = entry;
    out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out;
}

// Stops at the first key not in known; keys are compared exactly, so case matters.
utils::Result<> KnownKeys(const YAML::Node& map, std::initializer_list<std::string_view> known,
                          std::string_view where) {
  // The file's own top level (where is empty) needs no prefix: the caller
  // names the file.
  const std::string prefix = where.empty() ? "" : fmt::format("{}: ", where);
  // A list or scalar where a mapping belongs is refused before any key is looked at.
  if (!map.IsMap()) return utils::Fail(prefix + "not a mapping");
  for (const auto& kv : map) {
    auto key = kv.first.Scalar();
    if (std::find(known.begin(), known.end(), key) == known.end())
      return utils::Fail(fmt::format("{}unknown key {:?}", prefix, key));
  }
  return {};
}

utils::Result<std::string> Text(const YAML::Node& node, std::string_view where) {
  // A key present with no value counts as empty text, which callers treat as unset.
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return utils::Fail(fmt::format("{}: not a text", where));
  return node.Scalar();
}

// The result type is the table's second column. The match is exact and case-sensitive, and a miss
// names every accepted entry.
template <class Table>
auto Lookup(const Table& table, const YAML::Node& node, std::string_view where)
    -> utils::Result<decltype(table[0].second)> {
  auto text = Text(node, where);
  if (!text) return std::unexpected(text.error());
  for (const auto& [name, value] : table)
    if (name == *text) return value;
  return utils::Fail(fmt::format("{}: {:?} is not one of {}", where, *text, Names(table)));
}

// Joins the translated entries with ":", the separator OpenSSL's cipher and group lists take:
// [CurveP256, X25519] becomes "P-256:X25519".
template <class Table>
utils::Result<std::string> List(const Table& table, const YAML::Node& node,
                                std::string_view where) {
  // A null list gives the empty string, which build takes as leaving OpenSSL's defaults in place.
  if (node.IsNull()) return std::string();
  if (!node.IsSequence()) return utils::Fail(fmt::format("{}: not a list", where));
  std::string out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    // Each entry goes through Lookup, so one unknown name refuses the whole list.
    auto value = Lookup(table, node[i], where);
    if (!value) return std::unexpected(value.error());
    out += (out.empty() ? "" : ":") + std::string(*value);
  }
  return out;
}

// Relative paths are taken from the configuration file's directory: "cert.pem" with dir "/etc/x"
// becomes "/etc/x/cert.pem". Absolute and empty paths stay as given.
std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

utils::Result<std::optional<TlsConfig>> ParseTls(const YAML::Node& node, const std::string& dir) {
  // A null section means no TLS, the same as leaving it out.
  if (node.IsNull()) return std::nullopt;
  if (auto ok = KnownKeys(node,
                          {"cert_file", "key_file", "client_auth_type", "client_ca_file",
                           "min_version", "max_version", "cipher_suites", "curve_preferences",
                           "prefer_server_cipher_suites"},
                          "tls_server_config");
      !ok)
    return std::unexpected(ok.error());
  TlsConfig tls;
  // Without min_version, TLS 1.2 is the floor.
  tls.minVersion = TLS1_2_VERSION;
  auto text = [&](const char* key, std::string& into) -> utils::Result<> {
    if (!node[key]) return {};
    auto value = Text(node[key], fmt::format("tls_server_config.{}", key));
    if (!value) return std::unexpected(value.error());
    into = Resolve(*value, dir);
    return {};
  };
  // Each entry pairs a key with the field it fills, so the three file paths share one
  // read-and-resolve step.
  for (auto [key, into] : {std::pair{"cert_file", &tls.certFile},
                           std::pair{"key_file", &tls.keyFile},
                           std::pair{"client_ca_file", &tls.clientCaFile}})
    if (auto ok = text(key, *into); !ok) return std::unexpected(ok.error());
  if (node["client_auth_type"]) {
    auto v = Lookup(kClientAuth, node["client_auth_type"], "tls_server_config.client_auth_type");
    if (!v) return std::unexpected(v.error());
    tls.clientAuth = *v;
  }
  for (auto [key, into] : {std::pair{"min_version", &tls.minVersion},
                           std::pair{"max_version", &tls.maxVersion}}) {
    if (!node[key]) continue;
    auto v = Lookup(kVersions, node[key], fmt::format("tls_server_config.{}", key));
    if (!v) return std::unexpected(v.error());
    *into = *v;
  }
  if (node["cipher_suites"]) {
    auto v = List(kCipherSuites, node["cipher_suites"], "tls_server_config.cipher_suites");
    if (!v) return std::unexpected(v.error());
    tls.cipherSuites = *v;
  }
  if (node["curve_preferences"]) {
    auto v = List(kCurves, node["curve_preferences"], "tls_server_config.curve_preferences");
    if (!v) return std::unexpected(v.error());
    tls.curves = *v;
  }
  if (auto pref = node["prefer_server_cipher_suites"]) {
    // Kept for files written for older exporters; the server's order is
    // always preferred here.
    bool ignored = false;
    // A null value is allowed; any other value must decode as a YAML boolean, and the decoded
    // value is then discarded.
    if (!pref.IsNull() && !YAML::convert<bool>::decode(pref, ignored))
      return utils::Fail("tls_server_config.prefer_server_cipher_suites: not true or false");
  }

  // With neither file set the section yields no TLS, but only when no client certificate policy
  // was asked for.
  if (tls.certFile.empty() && tls.keyFile.empty()) {
    if (!tls.clientCaFile.empty() || tls.clientAuth != ClientAuth::NoClientCert)
      return utils::Fail("tls_server_config: a client policy needs cert_file and key_file");
    return std::nullopt;  // no certificate: plain HTTP, as the format has it
  }
  if (tls.certFile.empty()) return utils::Fail("tls_server_config: key_file without cert_file");
  if (tls.keyFile.empty()) return utils::Fail("tls_server_config: cert_file without key_file");
  // The CA file and a verifying policy must come together: one without the other is refused rather
  // than ignored.
  bool verifies = tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                  tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (verifies && tls.clientCaFile.empty())
    return utils::Fail("tls_server_config: client_auth_type verifies client certificates, but "
                       "client_ca_file is not set");
  if (!verifies && !tls.clientCaFile.empty())
    return utils::Fail("tls_server_config: client_ca_file is set, but client_auth_type does not "
                       "verify client certificates");
  // Zero means no max_version was given. Otherwise the OpenSSL version constants rise with the
  // protocol, so max_version TLS12 with min_version TLS13 is refused.
  if (tls.maxVersion != 0 && tls.maxVersion < tls.minVersion)
    return utils::Fail("tls_server_config: max_version is below min_version");
  return tls;
}

}  // namespace

// Parses YAML text; dir is the base for relative TLS file paths.
utils::Result<WebConfig> ParseWebConfig(const std::string& content, const std::string& dir) {
  auto root = config::LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  WebConfig out;
  // An empty or null document yields a default-constructed WebConfig.
  if (!root->IsDefined() || root->IsNull()) return out;
  // yaml-cpp lookups and conversions can throw YAML::Exception; the catch below turns it into an
  // error.
  try {
    if (auto ok =
            KnownKeys(*root, {"tls_server_config", "http_server_config", "basic_auth_users"}, "");
        !ok)
      return std::unexpected(ok.error());
    if (auto node = (*root)["tls_server_config"]) {
      auto tls = ParseTls(node, dir);
      if (!tls) return std::unexpected(tls.error());
      out.tls = std::move(*tls);
    }
    // A null http_server_config is skipped like a missing one; http2 passes KnownKeys but is never
    // read.
    if (auto http = (*root)["http_server_config"]; http && !http.IsNull()) {
      if (auto ok = KnownKeys(http, {"headers", "http2"}, "http_server_config"); !ok)
        return std::unexpected(ok.error());
      if (auto headers = http["headers"]; headers && !headers.IsNull()) {
        if (!headers.IsMap()) return utils::Fail("http_server_config.headers: not a mapping");
        for (const auto& kv : headers) {
          auto name = kv.first.Scalar();
          // Header names match regardless of case but are stored with the table's spelling, so
          // x-frame-options is sent as X-Frame-Options.
          auto known = std::find_if(kHeaders.begin(), kHeaders.end(), [&](std::string_view h) {
            return h.size() == name.size() && ::strncasecmp(h.data(), name.data(), h.size()) == 0;
          });
          if (known == kHeaders.end())
            return utils::Fail(fmt::format("http_server_config.headers: {:?} cannot be set (only {})",
                                           name, Names(kHeaders)));
          auto value = Text(kv.second, "http_server_config.headers." + name);
          if (!value) return std::unexpected(value.error());
          // A CR or LF would end the header line and start another, so such values are refused.
          if (value->find_first_of("\r\n") != std::string::npos)
            return utils::Fail(fmt::format("http_server_config.headers.{}: holds a line break", name));
          out.headers.emplace_back(std::string(*known), *value);
        }
      }
      // http2 is accepted for files written for other exporters; this one
      // speaks HTTP/1.1.
    }
    if (auto users = (*root)["basic_auth_users"]; users && !users.IsNull()) {
      if (!users.IsMap()) return utils::Fail("basic_auth_users: not a mapping");
      for (const auto& kv : users) {
        auto name = kv.first.Scalar();
        auto hash = Text(kv.second, "basic_auth_users." + name);
        if (!hash) return std::unexpected(hash.error());
        // Only the prefix is checked here; BasicAuth::Create checks the full hash form and whether
        // crypt supports it.
        if (!(hash->starts_with("$2y$") || hash->starts_with("$2b$") || hash->starts_with("$2a$")))
          return utils::Fail(fmt::format("basic_auth_users.{}: not a bcrypt hash", name));
        // Basic credentials are split at their first colon, so a user name holding one could never
        // match.
        if (name.find(':') != std::string::npos)
          return utils::Fail(fmt::format("basic_auth_users: user name {:?} holds a colon", name));
        out.users[name] = *hash;
      }
    }
  } catch (const YAML::Exception& e) {
    return utils::Fail(e.what());
  }
  return out;
}

utils::Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto content = utils::ReadFile(path);
  if (!content) return std::unexpected(content.error());
  auto slash = path.rfind('/');
  // dir is the file's directory: "web.yml" gives ".", "/web.yml" gives "/", and "/etc/x/web.yml"
  // gives "/etc/x".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  auto parsed = ParseWebConfig(*content, dir);
  return parsed;
}

}  // namespace web
