#pragma once
// The web configuration file that Prometheus exporters share: TLS for the
// listener, extra response headers and basic-auth users. Read once at start;
// anything wrong in it is an error that stops the start.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace web {

// The five client-certificate policies of the format, by their names there.
enum class ClientAuth {
  NoClientCert,
  RequestClientCert,           // asked for, neither required nor verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // verified when one is sent
  RequireAndVerifyClientCert,  // required and verified
};

struct TlsConfig {
  std::string certFile;  // paths as given, resolved against the file's directory
  std::string keyFile;
  std::string clientCaFile;
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  int minVersion = 0;  // an OpenSSL protocol version (TLS1_2_VERSION, ...)
  int maxVersion = 0;  // 0: the highest there is
  std::string cipherSuites;  // OpenSSL's list for TLS 1.2 and below; empty: its defaults
  std::string curves;        // OpenSSL's group list; empty: its defaults
};

struct WebConfig {
  std::optional<TlsConfig> tls;  // none: plain HTTP
  std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
  std::map<std::string, std::string> users;                  // user name -> bcrypt hash
};

// Reads the file's text; relative paths are taken from dir. Unknown keys,
// values of the wrong kind or out of their set, a certificate without its key
// and a client CA without a policy that uses it are errors naming the key.
[[nodiscard]] utils::Result<WebConfig> ParseWebConfig(const std::string& content,
                                                      const std::string& dir);

// The same from the file at path.
[[nodiscard]] utils::Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace web
