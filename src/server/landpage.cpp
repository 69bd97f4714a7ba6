#include "server/landpage.h"

#include <fmt/format.h>

#include <algorithm>

namespace server {
namespace {

constexpr const char* kTemplate = R"(
<!DOCTYPE html>
<html>
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>{{.CSS}}</style>
</head>
<body>
	<h1>{{.Name}}</h1>
	<ul>
		{{range .Links}}<li><a href="{{.Address}}">{{.Text}}</a></li>
		{{end}}
	</ul>
	<p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

struct Cursor {
  const std::string& name;
  const std::string& t;
  std::size_t pos = 0;
};

utils::Result<std::string> Render(Cursor& c, const LandingPageConfig& data,
                                  const LandingPageLinks* link, bool inRange, bool& sawEnd) {
  std::string out;
  while (c.pos < c.t.size()) {
    auto open = c.t.find("{{", c.pos);
    if (open == std::string::npos) {
      out.append(c.t, c.pos);
      c.pos = c.t.size();
      break;
    }
    out.append(c.t, c.pos, open - c.pos);
    auto close = c.t.find("}}", open + 2);
    if (close == std::string::npos) {
      auto line = std::count(c.t.begin(), c.t.begin() + static_cast<long>(open), '\n') + 1;
      return utils::Fail(fmt::format("template: {}:{}: unclosed action", c.name, line));
    }
    std::string action = c.t.substr(open + 2, close - open - 2);
    c.pos = close + 2;
    if (action == "end") {
      if (!inRange) return utils::Fail(fmt::format("template: {}: unexpected {{{{end}}}}", c.name));
      sawEnd = true;
      return out;
    }
    if (action == "range .Links") {
      std::size_t bodyStart = c.pos;
      std::size_t after = c.pos;
      if (data.Links.empty()) {
        bool end = false;
        auto skipped = Render(c, data, nullptr, true, end);
        if (!skipped) return skipped;
        if (!end) return utils::Fail(fmt::format("template: {}: unexpected EOF", c.name));
        after = c.pos;
      }
      for (const auto& l : data.Links) {
        c.pos = bodyStart;
        bool end = false;
        auto body = Render(c, data, &l, true, end);
        if (!body) return body;
        if (!end) return utils::Fail(fmt::format("template: {}: unexpected EOF", c.name));
        out += *body;
        after = c.pos;
      }
      c.pos = after;
      continue;
    }
    if (link != nullptr && action == ".Address") {
      out += link->Address;
    } else if (link != nullptr && action == ".Text") {
      out += link->Text;
    } else if (link == nullptr && action == ".Name") {
      out += data.Name;
    } else if (link == nullptr && action == ".CSS") {
      out += data.CSS;
    } else if (link == nullptr && action == ".Version") {
      out += data.Version;
    } else if (link == nullptr && inRange && (action == ".Address" || action == ".Text")) {
      // Inside a range over no links the body is never rendered.
    } else {
      return utils::Fail(fmt::format("template: {}: can't evaluate {{{{{}}}}}", c.name, action));
    }
  }
  if (inRange) sawEnd = false;
  return out;
}

}  // namespace

utils::Result<std::string> RenderTemplate(const std::string& name, const std::string& tmpl,
                                          const LandingPageConfig& data) {
  Cursor c{name, tmpl};
  bool end = false;
  return Render(c, data, nullptr, false, end);
}

utils::Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(const LandingPageConfig& config) {
  LandingPageConfig c = config;
  if (c.CSS.empty()) c.CSS = kDefaultCSS;
  auto page = RenderTemplate("landingPage", kTemplate, c);
  if (!page) return std::unexpected(page.error());
  return std::make_shared<LandingPageHandler>(std::move(*page));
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
