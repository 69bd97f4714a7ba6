/*
 * Renders the landing page once into a string and serves that string. RenderLandingPage fills the
 * fixed layout with the HTML-escaped name, links and version and with the stylesheet as it is;
 * NewLandingPage stores the result in a handler, whose ServeHTTP writes it for "/" only.
 */
#include "server/landpage.h"

#include <fmt/format.h>

namespace server {
namespace {

// The page, with one list item per link where {links} stands.
constexpr const char* kPage = R"(
<!DOCTYPE html>
<html>
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{name}</title>
	<style>{css}</style>
</head>
<body>
	<h1>{name}</h1>
	<ul>
		{links}
	</ul>
	<p class="version">Version: {version}</p>
</body>
</html>
)";

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each of the five characters becomes its character reference, so "a<b" gives "a&lt;b"; the
  // reserve covers only the unescaped length.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderLandingPage(const LandingPageConfig& c) {
  std::string links;
  for (const auto& l : c.Links)
    links += fmt::format("<li><a href=\"{}\">{}</a></li>\n\t\t", HtmlEscape(l.Address),
                         HtmlEscape(l.Text));
  // The stylesheet is passed as an argument, not as part of the format string, so braces in the
  // CSS need no doubling.
  return fmt::format(kPage, fmt::arg("name", HtmlEscape(c.Name)),
                     fmt::arg("css", c.CSS.empty() ? std::string_view(kDefaultCSS) : c.CSS),
                     fmt::arg("links", links), fmt::arg("version", HtmlEscape(c.Version)));
}

utils::Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(const LandingPageConfig& config) {
  return std::make_shared<LandingPageHandler>(RenderLandingPage(config));
}

void LandingPageHandler::ServeHTTP(ResponseWriter& w, const HttpRequest& r) {
  if (r.path != "/") {
    HttpError(w, "404 page not found", 404);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.Write(landingPage);
}

}  // namespace server
