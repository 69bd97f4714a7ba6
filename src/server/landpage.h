#pragma once
// The landing page: rendered once at set-up, then served as stored bytes.
#include <string>
#include <vector>

#include "server/http.h"
#include "utils/error.h"

namespace server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;  // empty: the default stylesheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// Immutable after construction; serves any number of requests at once.
class LandingPageHandler final : public Handler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  // "/" gets the page; every other path 404 "404 page not found".
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) override;
  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

[[nodiscard]] utils::Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(
    const LandingPageConfig& c);

// Renders a template by plain substitution: {{.Field}} for CSS, Name and
// Version, and {{range .Links}}…{{end}} with {{.Address}} and {{.Text}} inside.
// Nothing is escaped.
[[nodiscard]] utils::Result<std::string> RenderTemplate(const std::string& name,
                                                        const std::string& tmpl,
                                                        const LandingPageConfig& data);

extern const char* const kDefaultCSS;

}  // namespace server
