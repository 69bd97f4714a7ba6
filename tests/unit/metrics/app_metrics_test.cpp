// The instances' own metrics: names by default and by mapping rules, rules
// that cannot be used, and collisions refused with one warning each.
#include "metrics/app_metrics.h"

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "fake_server.h"
#include "metrics/collector.h"
#include "prom/encode.h"
#include "prom/registry.h"

namespace {

using metrics::AppMetricMappings;

TEST(AppMetrics, DefaultNames) {
  struct Case {
    const char* uwsgi;
    std::int64_t type;
    const char* name;  // nullptr: not exported
  } cases[] = {
      {"myapp.views.home.hits", 0, "myapp_views_home_hits_total"},
      {"myapp.queue.depth", 1, "myapp_queue_depth"},
      {"myapp.bytes", 2, "myapp_bytes"},          // absolute: a gauge
      {"jobs.done_total", 0, "jobs_done_total"},  // no second _total
      {"9lives.x-y", 1, "_9lives_x_y"},
      {"caf\xc3\xa9.ok", 1, "caf___ok"},  // each byte outside the set
      {"myapp.alias", 3, nullptr},
      {"myapp.unknown", 7, nullptr},
  };
  AppMetricMappings none;
  for (const auto& c : cases) {
    // Without rules, each byte outside the name set becomes an underscore, and a leading digit
    // gets an underscore prefix. Type 0 becomes a counter with _total added unless already there,
    // types 1 and 2 become gauges, and other types are not exported.
    auto s = none.Map(c.uwsgi, c.type);
    ASSERT_EQ(s.has_value(), c.name != nullptr) << c.uwsgi;
    if (!s) continue;
    EXPECT_EQ(s->name, c.name) << c.uwsgi;
    EXPECT_EQ(s->type, c.type == 0 ? prom::MetricType::Counter : prom::MetricType::Gauge);
    // The help text carries the uWSGI name.
    EXPECT_NE(s->help.find(c.uwsgi), std::string::npos) << s->help;
    EXPECT_TRUE(s->labelNames.empty());
  }
}

TEST(AppMetrics, RulesInOrderFirstMatchWins) {
  // Rules are tried top to bottom, and the first match wins. Each * captures a segment that $n
  // refers to in the name and label values; a drop rule hides what it matches.
  auto m = AppMetricMappings::FromYaml(R"(
app_metric_mappings:
  - match: myapp.views.*.hits
    name: myapp_page_views_total
    labels: {page: "$1", kind: view}
  - match: myapp.debug.*
    action: drop
  - match: myapp.*.*
    name: myapp_$1_$2
    help: Everything else of myapp.
)");
  ASSERT_TRUE(m) << m.error().What();
  // Labels keep the order written: page comes from $1, and kind is the literal view.
  auto home = m->Map("myapp.views.home.hits", 0);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->name, "myapp_page_views_total");
  EXPECT_EQ(home->labelNames, (std::vector<std::string>{"page", "kind"}));
  EXPECT_EQ(home->labelValues, (std::vector<std::string>{"home", "view"}));
  // The drop rule wins over the later catch-all.
  EXPECT_FALSE(m->Map("myapp.debug.x", 1));
  auto other = m->Map("myapp.queue.de-pth", 1);  // a captured segment made a valid name
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "myapp_queue_de_pth");
  EXPECT_EQ(other->help, "Everything else of myapp.");
  auto fallback = m->Map("other.thing", 1);  // no rule: the default
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->name, "other_thing");
  EXPECT_TRUE(AppMetricMappings::FromYaml("port: 1\n"));  // no rules at all
}

TEST(AppMetrics, RulesThatCannotBeUsed) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"app_metric_mappings: {a: b}", "app_metric_mappings: must be a list of rules"},
      {"app_metric_mappings: [x]", "rule 1: a rule is a mapping"},
      {"app_metric_mappings: [{name: x}]", "rule 1: match is missing"},
      {"app_metric_mappings: [{match: a..b, name: x}]", "empty segment"},
      {"app_metric_mappings: [{match: a.*}]", "rule 1 (match \"a.*\"): name is missing"},
      {"app_metric_mappings: [{match: a.*, name: x_$2}]", "name uses $2 but match has 1 star(s)"},
      {"app_metric_mappings: [{match: a, name: 1x}]", "name \"1x\" is not a valid metric name"},
      {"app_metric_mappings: [{match: a, name: x, labels: {domain: y}}]",
       "the label domain is velkor's own"},
      {"app_metric_mappings: [{match: a, name: x, labels: {bad-name: y}}]",
       "\"bad-name\" is not a valid label name"},
      {"app_metric_mappings: [{match: a, name: x, labels: {l: $3}}]",
       "label l uses $3 but match has 0 star(s)"},
      {"app_metric_mappings: [{match: a, action: keep}]", "action can only be drop"},
      {"app_metric_mappings: [{match: a, name: x}, {match: b, nme: y}]",
       "rule 2 (match \"b\"): unknown key \"nme\""},
  };
  // Errors name the rule by position and, once known, its match, so only a substring is checked.
  for (const auto& c : cases) {
    auto m = AppMetricMappings::FromYaml(c.yaml);
    ASSERT_FALSE(m) << c.yaml;
    EXPECT_NE(m.error().What().find(c.error), std::string::npos) << m.error().What();
  }
}

// dir_, log_ and out_ used below come from LoggedTest.
class AppCollectorTest : public testlog::LoggedTest {};

// Through the collector: the captured instance's own metrics by default and
// through a rule, uWSGI's own left out; collisions leave the later name out
// with one warning, on the first scrape only.
TEST_F(AppCollectorTest, SeriesAndCollisions) {
  auto captured =
      fake::Server::Unix(dir_ + "/a.sock", fake::Send(fake::Fixture("unix-4w-app-metrics.json")));
  // Each inline metric is built to be kept or refused in one particular way against a's series or
  // b's other metrics.
  auto clashing = fake::Server::Unix(dir_ + "/b.sock", fake::Send(R"({"metrics": {
      "uwsgi.fake": {"type": 1, "oid": "", "value": 1},
      "myapp.views.home.hits": {"type": 0, "oid": "", "value": 9},
      "myapp_views_home_hits": {"type": 0, "oid": "", "value": 2},
      "jobs.a.done": {"type": 0, "oid": "", "value": 4},
      "jobs.b.done": {"type": 0, "oid": "", "value": 5},
      "myapp.queue.depth": {"type": 2, "oid": "", "value": 6},
      "worker.1.requests": {"type": 0, "oid": "3.1.1", "value": 8}}})"));
  metrics::Config cfg;
  cfg.Sockets = {{"a", dir_ + "/a.sock"}, {"b", dir_ + "/b.sock"}};
  // One rule folds both jobs.*.done into jobs_done_total, so both of b's jobs metrics map to the
  // same series.
  auto rules = AppMetricMappings::FromYaml(
      "app_metric_mappings:\n  - match: jobs.*.done\n    name: jobs_done_total\n");
  ASSERT_TRUE(rules);
  metrics::CollectorOptions o;
  o.fetchConcurrency = 1;  // a first, then b: the claims come in that order
  o.appMetrics = true;
  o.mappings = *rules;
  auto c = metrics::NewUwsgiCollector(log_, cfg, o);
  auto scrape = [&] {
    // Each scrape builds a new registry around the same collector, so only the collector's own
    // state carries over between scrapes.
    prom::Registry reg;
    EXPECT_TRUE(reg.Register(c));
    auto g = reg.Gather();
    EXPECT_TRUE(g.errors.empty()) << prom::ErrorsText(g.errors);
    std::string text;
    prom::EncodeText(text, g.families);
    return text;
  };
  std::string text = scrape();
  for (const char* want :
       {"myapp_views_home_hits_total{domain=\"a\"} 3\n",
        "myapp_views_about_hits_total{domain=\"a\"} 1\n", "myapp_queue_depth{domain=\"a\"} 5\n",
        "myapp_views_home_hits_total{domain=\"b\"} 9\n", "jobs_done_total{domain=\"b\"} 4\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  // The later claimant of a taken name or series is left out and the earlier one stays. That
  // removes b's values 2 and 5, b's queue depth and uwsgi.fake, whose name is reserved;
  // worker.1.requests is absent too.
  for (const char* gone : {"uwsgi_fake", "jobs_done_total{domain=\"b\"} 5", "core_", "worker_1",
                           "{domain=\"b\"} 2\n", "myapp_queue_depth{domain=\"b\"}"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << text;
  // Copied now so that log written by the second scrape can be searched from this length on.
  const std::string log = out_->text;
  for (const char* warned :
       {"uWSGI metric uwsgi.fake is not exported: its name uwsgi_fake is one of velkor's own",
        "uWSGI metric myapp_views_home_hits is not exported: myapp_views_home_hits_total is "
        "already the name of uWSGI metric myapp.views.home.hits",
        "uWSGI metric jobs.b.done is not exported: it maps to the same series as uWSGI metric "
        "jobs.a.done",
        "uWSGI metric myapp.queue.depth is not exported: myapp_queue_depth is already the name"})
    EXPECT_NE(log.find(warned), std::string::npos) << warned << "\n" << log;
  // A second scrape yields identical text, and the log past the saved length must hold no new
  // refusal, so each warning is given once.
  EXPECT_EQ(scrape(), text);
  EXPECT_EQ(out_->text.find("is not exported", log.size()), std::string::npos)
      << "warned again on the second scrape";
}

}  // namespace
