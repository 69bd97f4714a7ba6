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

 private:
  std::string landingPage;
};

// Never fails: the page is one fixed layout (the error is the constructor's
// contract, kept for callers).
[[nodiscard]] utils::Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(
    const LandingPageConfig& c);

// The page: name, stylesheet (the default when empty), one list item per
// link, version. Every text but the stylesheet goes in HTML-escaped.
std::string RenderLandingPage(const LandingPageConfig& c);

// & < > " ' as character references; the rest as it is.
std::string HtmlEscape(std::string_view text);

extern const char* const kDefaultCSS;

}  // namespace server
