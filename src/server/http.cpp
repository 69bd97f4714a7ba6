/*
 * Looks up and replaces headers without regard to case, turns the scraper's time-out header into
 * nanoseconds, and writes plain-text error replies.
 */
#include "server/http.h"

#include <strings.h>

#include <charconv>
#include <cmath>

namespace server {

std::string_view HttpRequest::Header(std::string_view name) const {
  // Lengths are compared first because strncasecmp over k.size() bytes alone would match a prefix.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

void ResponseWriter::SetHeader(std::string name, std::string value) {
  // Erasing every case-insensitive match first leaves one entry per name, so setting replaces
  // rather than duplicates.
  DelHeader(name);
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) {
    return h.first.size() == name.size() &&
           ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

std::optional<std::chrono::nanoseconds> ScrapeTimeout(const HttpRequest& r) {
  std::string_view text = r.Header("X-Prometheus-Scrape-Timeout-Seconds");
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Empty or partly numeric text, non-finite values, zero, negatives and more than a year give
  // nothing; " 1.5 " trims to 1.5 s, 1500000000 ns.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds <= 0 || seconds > 365 * 86400.0)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  w.DelHeader("Content-Encoding");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace server
