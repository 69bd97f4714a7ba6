/*
 * Routes a request by its path and holds the helpers that parse, clean and percent-code paths and
 * queries. ParseTarget fills path and query from the request line. Resolve redirects a path that
 * CleanPath would change, then tries exact patterns, then a subtree root's redirect, then the
 * longest subtree prefix. Dispatch writes the redirect or 404 this calls for, and ServeHTTP calls
 * whatever handler is left.
 */
#include "server/mux.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "server/landpage.h"

namespace server {
namespace {

// Lexical cleaning of a rooted path.
std::string Clean(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= reads the segment after the last "/" too; empty and "." segments are dropped, and ".."
  // pops the last kept one or is dropped at the root. For example, "/a/./b/../c" gives "/a/c".
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::string EscapePath(const std::string& p) {
  std::string out;
  // Bytes are read unsigned, so every non-ASCII byte is encoded; "%" is encoded too, so "100%"
  // becomes "100%25" rather than a false escape.
  for (unsigned char c : p) {
    // A backslash too: "/\\host" would read as another host to a browser.
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#' || c == '"' || c == '<' ||
        c == '>' || c == '\\')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text ("+" is a blank in a query); nothing when an escape
// is malformed.
std::optional<std::string> Unescape(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (query && text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // An escape needs two characters after the "%": for "%4", i + 2 equals the size and the text
      // is rejected, while "%41" gives one byte.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> QueryValues(std::string_view query, std::string_view key) {
  std::vector<std::string> values;
  // Empty pairs, as in "a=1&&b=2", are skipped, and a pair with no "=" has the empty value; a bad
  // escape in any pair, not only the key's, fails the whole query.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          true);
    if (!name || !value) return std::nullopt;
    if (*name == key) values.push_back(std::move(*value));
  }
  return values;
}

bool ParseTarget(std::string_view target, HttpRequest& r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  // Absolute form: only the path and query matter.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto start = target.find("//") + 2;
    auto rest = target.find_first_of("/?", start);
    target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
    if (target.empty() || target.front() == '?') r.path = "/";
  }
  // r.path doubles as a flag: non-empty means the absolute form already set it to "/", so a target
  // starting "?" goes on for its query alone. It must be empty on entry, or the decoded path is
  // never stored.
  if (!r.path.empty() && target.empty()) return true;
  if (target.empty() || target.front() != '/') {
    if (r.path.empty()) return false;
  }
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  auto path = Unescape(raw, false);
  if (!path) return false;
  if (r.path.empty()) r.path = std::move(*path);
  return true;
}

std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string np = Clean(rooted);
  // Clean drops the final "/", so it is put back: "a//b/" becomes "/a/b/", while "/../" stays "/".
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

void Redirect(ResponseWriter& w, const HttpRequest& r, const std::string& path) {
  std::string location = EscapePath(path);
  if (!r.query.empty()) location += "?" + r.query;
  w.SetHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location)));
  } else {
    w.WriteHeader(301);
  }
}

// A final "/" makes a subtree pattern, "/" itself included; registering a pattern again replaces
// its entry.
void ServeMux::add(const std::string& pattern, Entry e) {
  if (!pattern.empty() && pattern.back() == '/')
    subtree_[pattern] = std::move(e);
  else
    exact_[pattern] = std::move(e);
}

void ServeMux::Handle(const std::string& pattern, std::shared_ptr<Handler> h) {
  add(pattern, {std::move(h), nullptr});
}

void ServeMux::HandleBlocking(const std::string& pattern, std::shared_ptr<BlockingHandler> h) {
  // The pointer is read before the move leaves h empty; the entry's shared handler keeps it valid.
  BlockingHandler* raw = h.get();
  add(pattern, {std::move(h), raw});
}

ServeMux::Route ServeMux::Resolve(const std::string& path) const {
  std::string clean = CleanPath(path);
  if (clean != path) return {nullptr, nullptr, clean};
  if (auto it = exact_.find(path); it != exact_.end())
    return {it->second.handler, it->second.blocking, {}};
  // A subtree's root asked for without its "/" is sent there, so "/docs" goes to "/docs/", unless
  // "/docs" has its own exact pattern.
  if (subtree_.count(path + "/") != 0 && exact_.count(path) == 0)
    return {nullptr, nullptr, path + "/"};
  // The longest subtree pattern that is a prefix of the path.
  const Entry* best = nullptr;
  std::size_t bestLen = 0;
  // With "/" and "/api/" registered, "/api/v1" goes to "/api/"; with no "/" pattern, an unmatched
  // path gets the empty route, a 404.
  for (const auto& [pattern, e] : subtree_) {
    if (pattern.size() > bestLen && path.compare(0, pattern.size(), pattern) == 0) {
      best = &e;
      bestLen = pattern.size();
    }
  }
  if (best == nullptr) return {};
  return {best->handler, best->blocking, {}};
}

ServeMux::Route ServeMux::Dispatch(ResponseWriter& w, const HttpRequest& r) const {
  Route route = Resolve(r.path);
  if (!route.redirect.empty()) {
    Redirect(w, r, route.redirect);
    // Clearing the handler keeps a caller that tests it, as ServeHTTP does, from serving after the
    // redirect is written.
    route.handler = nullptr;
  } else if (!route.handler) {
    HttpError(w, "404 page not found", 404);
  }
  return route;
}

void ServeMux::ServeHTTP(ResponseWriter& w, const HttpRequest& r) {
  if (auto route = Dispatch(w, r); route.handler) route.handler->ServeHTTP(w, r);
}

}  // namespace server
