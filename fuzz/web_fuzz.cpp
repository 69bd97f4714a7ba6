// The web configuration file's reader: any text gives a configuration or an
// error, and a configuration it gives is consistent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  auto c = web::ParseWebConfig(content, "/etc/velkor");
  if (!c) return 0;
  if (c->tls) {
    const auto& t = *c->tls;
    if (t.certFile.empty() || t.keyFile.empty()) __builtin_trap();
    if (t.maxVersion != 0 && t.maxVersion < t.minVersion) __builtin_trap();
  }
  for (const auto& [name, value] : c->headers)
    if (value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  for (const auto& [user, hash] : c->users)
    if (user.find(':') != std::string::npos || !hash.starts_with("$2")) __builtin_trap();
  return 0;
}
