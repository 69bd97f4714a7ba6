#pragma once
// The scrape settings, and the generic reader of the YAML files (yaml.h).
#include <string>

namespace config {

struct Settings {
  std::string ScrapeUri;  // "scrape_uri"
  bool Insecure = false;  // "insecure"
};

// After parsing: overrides ScrapeUri with the --scrape_uri value when one was
// given (with its info line), and reports an invalid scrape URI or insecure
// mode (file or flag) at warning level.
void ApplyFlags(Settings& settings, const std::string& scrapeUriFlag, bool insecureFlag);

}  // namespace config
