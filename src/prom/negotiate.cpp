/*
 * Parses Accept and Accept-Encoding headers into weighted entries and picks the exposition format
 * and whether to gzip. ParseAccept splits media ranges, lowercases types and parameter names,
 * reads q values and orders the entries by preference. Negotiate takes the first entry naming a
 * supported format, carrying the last recognized escaping parameter seen up to it. NegotiateGzip
 * weighs identity against gzip.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "prom/encode.h"

namespace prom {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result always has at least one element, an empty view for empty input, so callers index [0]
// unchecked; "a,,b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// A quality value; malformed ones count as 0, as the reference reads them.
double Quality(std::string_view v) {
  v = Trim(v);
  double q = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // Trailing text such as "0.5x", a negative value, or NaN (which fails q >= 0) reads as 0; values
  // above 1 are clamped, so "2" reads as 1.
  if (ec != std::errc() || p != v.data() + v.size() || !(q >= 0)) return 0;
  return std::min(q, 1.0);
}

struct AcceptEntry {
  std::string type, subtype;
  double q = 1;
  std::map<std::string, std::string> params;
};

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> out;
  for (auto part : Split(header, ',')) {
    auto pieces = Split(Trim(part), ';');
    auto range = Split(pieces[0], '/');
    AcceptEntry a;
    a.type = Lower(Trim(range[0]));
    if (range.size() == 1 && a.type == "*") {
      a.subtype = "*";
    } else if (range.size() == 2) {
      a.subtype = Lower(Trim(range[1]));
    } else {
      continue;
    }
    if (a.type.empty() || a.subtype.empty()) continue;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      auto eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = Lower(Trim(pieces[i].substr(0, eq)));
      std::string_view value = Trim(pieces[i].substr(eq + 1));
      // Surrounding double quotes are stripped, so escaping="dots" matches too.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (key == "q")
        a.q = Quality(value);
      else
        a.params[key] = std::string(value);
    }
    out.push_back(std::move(a));
  }
  // Highest quality first; at equal quality concrete types before "*", then
  // concrete subtypes before "*"; otherwise header order.
  std::stable_sort(out.begin(), out.end(), [](const AcceptEntry& a, const AcceptEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subtype == "*") != (b.subtype == "*")) return b.subtype == "*";
    return false;
  });
  return out;
}

std::string Param(const AcceptEntry& a, const std::string& key) {
  auto it = a.params.find(key);
  return it == a.params.end() ? std::string() : it->second;
}

}  // namespace

Negotiated Negotiate(std::string_view accept) {
  std::string escaping = "underscores";
  auto result = [&](Format f, std::string type) {
    type.append("; escaping=").append(escaping);
    return Negotiated{f, std::move(type)};
  };
  for (const auto& a : ParseAccept(accept)) {
    std::string esc = Param(a, "escaping");
    // Escaping is taken from every entry visited, matching or not; an unknown value keeps the
    // previous one, and with none the default stays underscores.
    if (esc == "allow-utf-8" || esc == "underscores" || esc == "dots" || esc == "values")
      escaping = esc;
    if (a.type == "application" && a.subtype == "vnd.google.protobuf" &&
        Param(a, "proto") == "io.prometheus.client.MetricFamily") {
      std::string enc = Param(a, "encoding");
      if (enc == "delimited")
        return result(Format::ProtoDelimited, std::string(kProtoType).append(enc));
      if (enc == "text") return result(Format::ProtoText, std::string(kProtoType).append(enc));
      if (enc == "compact-text")
        return result(Format::ProtoCompact, std::string(kProtoType).append(enc));
    }
    std::string version = Param(a, "version");
    if (a.type == "text" && a.subtype == "plain" && (version == "0.0.4" || version.empty()))
      return result(Format::Text, std::string(kTextType));
  }
  // An empty header, or one with no supported entry, yields text.
  return result(Format::Text, std::string(kTextType));
}

bool NegotiateGzip(std::string_view acceptEncoding) {
  struct Spec {
    std::string value;
    double q;
  };
  std::vector<Spec> specs;
  for (auto part : Split(acceptEncoding, ',')) {
    auto pieces = Split(Trim(part), ';');
    std::string value = Lower(Trim(pieces[0]));
    if (value.empty()) continue;
    double q = 1;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      auto eq = pieces[i].find('=');
      if (eq != std::string_view::npos && Lower(Trim(pieces[i].substr(0, eq))) == "q")
        q = Quality(pieces[i].substr(eq + 1));
    }
    specs.push_back({std::move(value), q});
  }
  // Offers are tried identity first, and a spec replaces the best only at a strictly higher q, so
  // at equal q identity wins: "gzip, identity" keeps identity, while "gzip, identity;q=0.5" picks
  // gzip. "*" matches both offers.
  std::string best = "identity";
  double bestQ = -1;
  for (std::string offer : {"identity", "gzip"}) {
    for (const auto& s : specs) {
      if (s.q > bestQ && (s.value == "*" || s.value == offer)) {
        bestQ = s.q;
        best = offer;
      }
    }
  }
  // A best q of 0 means the winning coding was refused, as with "gzip;q=0"; with no specs bestQ
  // stays -1 and best stays identity, so an empty header gives false.
  return bestQ != 0 && best == "gzip";
}

}  // namespace prom
