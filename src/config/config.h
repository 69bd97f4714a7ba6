#pragma once
// The scrape settings and their flags.
#include <string>

namespace config {

struct Settings {
  std::string ScrapeUri;  // "scrape_uri"
  bool Insecure = false;  // "insecure"
};

// Flag values, holding their defaults until the command line is parsed.
extern std::string scrapeUri;
extern bool insecure;

// Start-up step: declares --scrape_uri/-s and --insecure.
void DeclareFlags();

// After parsing: overrides ScrapeUri from the flag (with its info line) and
// reports an invalid scrape URI or insecure mode at warning level.
void ApplyFlags(Settings& settings);

}  // namespace config
