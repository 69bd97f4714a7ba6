#include "config/config.h"

#include "logger/log.h"
#include "utils/flags.h"
#include "utils/http.h"

namespace config {

std::string scrapeUri;
bool insecure = false;

void DeclareFlags() {
  auto& app = utils::CommandLine();
  app.add_option("-s,--scrape_uri", scrapeUri, "Scrape URI");
  app.add_flag("--insecure", insecure, "Ignore server certificate if using https, Default: false.");
}

void ApplyFlags(Settings& settings) {
  auto& log = logger::Log();
  if (!scrapeUri.empty()) {
    log.Info("Using command-line parameters to override configuration parameters");
    settings.ScrapeUri = scrapeUri;
  }
  if (!settings.ScrapeUri.empty()) {
    if (auto ok = utils::ValidateURI(settings.ScrapeUri); !ok) {
      log.Warnf("Invalid scrape uri: {}", ok.error().What());
      settings.ScrapeUri.clear();
      log.Warnf("Use default scrape uri: {}", settings.ScrapeUri);
    }
  }
  if (insecure || settings.Insecure)
    log.Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
