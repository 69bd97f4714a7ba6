/*
 * Checks that a URI string is an absolute http or https request URI. ParseRequestURI does the
 * structural checks: the string is not empty, holds no control bytes, and either starts with "/"
 * or has a well-formed scheme before its first colon, with no space, quote or angle bracket in the
 * authority. It returns the scheme. ValidateURI wraps any such error, then accepts only schemes
 * that lower-case to http or https.
 */
#include "utils/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace utils {
namespace {

Error ParseError(const std::string& uri, const std::string& why) {
  return Error(fmt::format("parse \"{}\": {}", uri, why));
}

// Checks the request-URI form: an absolute path, or scheme ":" rest.
// Returns the scheme (empty for a bare path).
Result<std::string> ParseRequestURI(const std::string& uri) {
  if (uri.empty()) return std::unexpected(ParseError(uri, "empty url"));
  for (unsigned char c : uri)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(ParseError(uri, "net/url: invalid control character in URL"));
  // A bare path passes here with an empty scheme, which ValidateURI then refuses as an unsupported
  // scheme.
  if (uri[0] == '/') return std::string();
  auto colon = uri.find(':');
  if (colon == std::string::npos || colon == 0)
    return std::unexpected(ParseError(uri, "invalid URI for request"));
  std::string scheme = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
    return std::unexpected(ParseError(uri, "invalid URI for request"));
  for (unsigned char c : scheme)
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.'))
      return std::unexpected(ParseError(uri, "invalid URI for request"));
  std::string rest = uri.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) {
    std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    auto bad = std::find_if(authority.begin(), authority.end(), [](unsigned char c) {
      return c == ' ' || c == '"' || c == '<' || c == '>';
    });
    if (bad != authority.end())
      return std::unexpected(
          ParseError(uri, fmt::format("invalid character \"{}\" in host name", *bad)));
  }
  // Anything else after the scheme is an opaque part ("mailto:x"), which the
  // scheme check then refuses.
  return scheme;
}

}  // namespace

Result<> ValidateURI(const std::string& uri) {
  auto scheme = ParseRequestURI(uri);
  if (!scheme) return std::unexpected(Error::Wrap("invalid URI format: ", scheme.error()));
  std::string lower = *scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower != "http" && lower != "https") return Fail("unsupported scheme: " + *scheme);
  return {};
}

}  // namespace utils
