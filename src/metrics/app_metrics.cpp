/*
 * Turns uWSGI metric names into Prometheus series. FromYaml parses each rule, splitting its match
 * on dots into literal or star segments and its name and label values into literal and $N pieces.
 * It rejects references beyond the star count and invalid names. Map splits an incoming name the
 * same way, uses the first rule whose segments match and fills its templates from the star
 * captures. With no matching rule, it falls back to DefaultAppMetricName.
 */
#include "metrics/app_metrics.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml.h"

namespace metrics {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

void AppendSanitized(std::string& out, std::string_view text) {
  // Each character outside the name set becomes '_', one for one, so the length is kept.
  for (char c : text) out += NameChar(c) ? c : '_';
}

// Any type other than 0 or 1 is named absolute; Map only ever passes 0 to 2.
const char* TypeName(std::int64_t type) {
  switch (type) {
    case 0:
      return "counter";
    case 1:
      return "gauge";
    default:
      return "absolute";
  }
}

// "$N" marks the text the N-th star matched; everything else is literal.
std::vector<std::pair<std::string, int>> Pieces(const std::string& text) {
  std::vector<std::pair<std::string, int>> out;
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A $ followed by 1 to 9 starts a reference; $0, or a $ before a non-digit, stays literal.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      if (!literal.empty()) out.emplace_back(std::exchange(literal, {}), 0);
      int n = 0;
      // Digits stop being read once the number reaches 1000. For example, "$12345" gives capture
      // 1234 followed by the literal "5". The --i then undoes the loop's extra step, so the outer
      // ++i lands on the next character.
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 1000; ++i)
        n = n * 10 + (text[i] - '0');
      --i;
      // A reference piece carries empty text and its capture number.
      out.emplace_back(std::string(), n);
    } else {
      literal += text[i];
    }
  }
  if (!literal.empty()) out.emplace_back(std::move(literal), 0);
  return out;
}

}  // namespace

std::string DefaultAppMetricName(std::string_view uwsgiName, bool counter) {
  std::string out;
  // Example: "9req.time" as a counter becomes "_9req_time_total". An empty name becomes "_", and
  // as a counter "__total".
  if (!uwsgiName.empty() && uwsgiName.front() >= '0' && uwsgiName.front() <= '9') out += '_';
  AppendSanitized(out, uwsgiName);
  if (out.empty()) out = "_";
  if (counter && !out.ends_with("_total")) out += "_total";
  return out;
}

utils::Result<AppMetricMappings> AppMetricMappings::FromYaml(const std::string& content) {
  AppMetricMappings m;
  auto root = config::LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  // A document whose root is not a mapping yields no rules rather than an error.
  if (!root->IsMap()) return m;
  YAML::Node list;
  try {
    list = (*root)["app_metric_mappings"];
  } catch (const YAML::Exception& e) {
    return utils::Fail(fmt::format("app_metric_mappings: {}", e.what()));
  }
  if (!list || list.IsNull()) return m;
  if (!list.IsSequence()) return utils::Fail("app_metric_mappings: must be a list of rules");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const YAML::Node node = list[i];
    // Errors name the rule by its 1-based position and, when it is a scalar, its match text.
    auto fail = [&](const std::string& why) {
      std::string match = node.IsMap() && node["match"] && node["match"].IsScalar()
                              ? fmt::format(" (match {:?})", node["match"].Scalar())
                              : "";
      return utils::Fail(fmt::format("app_metric_mappings: rule {}{}: {}", i + 1, match, why));
    };
    if (!node.IsMap()) return fail("a rule is a mapping of match, name, labels, help or action");
    Rule r;
    std::string name;
    bool hasName = false;
    for (const auto& kv : node) {
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      const YAML::Node& v = kv.second;
      if (key == "labels") {
        if (!v.IsMap()) return fail("labels must map label names to values");
        for (const auto& l : v) {
          if (!l.first.IsScalar() || !l.second.IsScalar())
            return fail("labels must map label names to values");
          r.labels.emplace_back(l.first.Scalar(), Template{});
          for (auto& [text, n] : Pieces(l.second.Scalar()))
            r.labels.back().second.push_back({std::move(text), n});
        }
        continue;
      }
      if (!v.IsScalar()) return fail(fmt::format("{} must be text", key));
      if (key == "match") {
        r.match = v.Scalar();
      } else if (key == "name") {
        name = v.Scalar();
        hasName = true;
      } else if (key == "help") {
        r.help = v.Scalar();
      } else if (key == "action") {
        if (v.Scalar() != "drop") return fail("action can only be drop");
        r.drop = true;
      } else {
        return fail(fmt::format("unknown key {:?}", key));
      }
    }
    if (r.match.empty()) return fail("match is missing");
    int stars = 0;
    for (std::size_t from = 0;;) {
      auto dot = r.match.find('.', from);
      // The last segment takes everything after the final dot. For example, "a..b" or a trailing
      // dot produces an empty segment and fails.
      auto segment = r.match.substr(from, dot == std::string::npos ? dot : dot - from);
      if (segment.empty()) return fail("match has an empty segment");
      if (segment == "*") {
        r.segments.emplace_back(std::nullopt);
        ++stars;
      } else {
        r.segments.emplace_back(segment);
      }
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    // Drop rules skip the name and label checks, since Map returns before using either for them.
    if (!r.drop) {
      if (!hasName) return fail("name is missing");
      std::string sample;
      for (auto& [text, n] : Pieces(name)) {
        if (n > stars) return fail(fmt::format("name uses ${} but match has {} star(s)", n, stars));
        // Each reference is checked with "x" in its place, because Map sanitizes captured text
        // into name characters. For example, "app_$1_total" is checked as "app_x_total".
        sample += n > 0 ? "x" : text;
        r.name.push_back({std::move(text), n});
      }
      if (!prom::IsValidMetricName(sample))
        return fail(fmt::format("name {:?} is not a valid metric name", name));
      for (const auto& [label, value] : r.labels) {
        if (!prom::IsValidLabelName(label))
          return fail(fmt::format("{:?} is not a valid label name", label));
        if (label == "domain") return fail("the label domain is velkor's own");
        for (const auto& p : value)
          if (p.capture > stars)
            return fail(
                fmt::format("label {} uses ${} but match has {} star(s)", label, p.capture, stars));
      }
    }
    m.rules_.push_back(std::move(r));
  }
  return m;
}

std::optional<AppMetricMappings::Series> AppMetricMappings::Map(std::string_view name,
                                                                std::int64_t type) const {
  // Type 0 becomes a counter and types 1 and 2 become gauges; type 3 returns nothing.
  if (type < 0 || type > 2) return std::nullopt;  // an alias, or unknown
  auto promType = type == 0 ? prom::MetricType::Counter : prom::MetricType::Gauge;
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    auto dot = name.find('.', from);
    parts.push_back(name.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  for (const auto& r : rules_) {
    // A rule applies only to names with exactly as many dot segments as its match.
    if (r.segments.size() != parts.size()) continue;
    std::vector<std::string_view> captured;
    bool matched = true;
    for (std::size_t i = 0; matched && i < parts.size(); ++i) {
      // Captures are collected in star order, so $1 is the first star's text. The parse-time check
      // that no reference exceeds the star count keeps the indexes below in range.
      if (!r.segments[i])
        captured.push_back(parts[i]);
      else
        matched = *r.segments[i] == parts[i];
    }
    if (!matched) continue;
    // A matching drop rule ends the search; later rules are not tried.
    if (r.drop) return std::nullopt;
    Series s;
    s.type = promType;
    for (const auto& p : r.name) {
      if (p.capture > 0)
        AppendSanitized(s.name, captured[static_cast<std::size_t>(p.capture - 1)]);
      else
        s.name += p.text;
    }
    for (const auto& [label, value] : r.labels) {
      s.labelNames.push_back(label);
      std::string v;
      for (const auto& p : value)
        v +=
            p.capture > 0 ? std::string(captured[static_cast<std::size_t>(p.capture - 1)]) : p.text;
      s.labelValues.push_back(std::move(v));
    }
    s.help = !r.help.empty()
                 ? r.help
                 : fmt::format("uWSGI metrics matching {} ({}).", r.match, TypeName(type));
    return s;
  }
  Series s;
  s.type = promType;
  // With no rule matching, the name comes from DefaultAppMetricName; for example, counter "a.b"
  // gives "a_b_total".
  s.name = DefaultAppMetricName(name, type == 0);
  s.help = fmt::format("uWSGI metric {} ({}).", name, TypeName(type));
  return s;
}

}  // namespace metrics
