/*
 * Settles the scrape settings after they are decoded: a non-empty --scrape_uri replaces the
 * decoded one, an invalid URI is logged and cleared to empty, and insecure mode from either the
 * flag or the file draws a warning.
 */
#include "config/config.h"

#include "logger/log.h"
#include "utils/http.h"

namespace config {

void ApplyFlags(Settings& settings, const std::string& scrapeUriFlag, bool insecureFlag) {
  auto& log = logger::Log();
  if (!scrapeUriFlag.empty()) {
    log.Info("Using command-line parameters to override configuration parameters");
    settings.ScrapeUri = scrapeUriFlag;
  }
  if (!settings.ScrapeUri.empty()) {
    if (auto ok = utils::ValidateURI(settings.ScrapeUri); !ok) {
      log.Warnf("Invalid scrape uri: \"{}\": {}", settings.ScrapeUri, ok.error().What());
      settings.ScrapeUri.clear();
      log.Warnf("Use default scrape uri: {}", settings.ScrapeUri);
    }
  }
  if (insecureFlag || settings.Insecure)
    log.Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
