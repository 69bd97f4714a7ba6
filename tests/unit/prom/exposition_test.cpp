/*
 * Exercises the exposition path: a test Collector feeds ConstMetric values into a prom::Registry,
 * and ServeMetrics gathers them. ServeMetrics answers with a status, headers and a body chosen
 * from its Accept and Accept-Encoding arguments. Golden strings pin the text format byte for byte,
 * including family order, series order and escaping. Other tests decode protobuf and gzip bodies
 * back and compare them. The file also covers the checks made by NewConstMetric and Register, and
 * the 500 answer when gathering finds conflicting series.
 */
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "metrics.pb.h"
#include "prom/encode.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

using prom::MetricType;

// Yields a fixed set of metrics, in a scrambled order.
class Fixed final : public prom::Collector {
 public:
  // describe_ decides whether Describe announces the descriptors; the registry checks for
  // duplicate descriptors only when a collector describes something.
  explicit Fixed(std::vector<prom::ConstMetric> m, bool describe = false)
      : metrics_(std::move(m)), describe_(describe) {}
  void Describe(prom::DescSink& sink) override {
    if (describe_)
      for (const auto& m : metrics_) sink.Send(m.desc);
  }
  // Sends metrics exactly in the order given, so each test controls the order the registry sees.
  void Collect(prom::MetricSink& sink) override {
    for (const auto& m : metrics_) sink.Send(m);
  }

 private:
  std::vector<prom::ConstMetric> metrics_;
  bool describe_;
};

// Returns three families sent out of name order, with series out of label order. The help text and
// one label value hold a backslash, a newline and double quotes to exercise escaping.
std::vector<prom::ConstMetric> Sample() {
  auto req = prom::NewDesc("uwsgi_worker_requests", "Number of requests processed by worker",
                           {"domain", "worker_id"});
  auto lq = prom::NewDesc("uwsgi_listen_queue", "Length of listen queue", {"domain"});
  auto odd = prom::NewDesc("odd_help", "back\\slash\nnewline \"quoted\"", {"v"});
  return {
      prom::MustNewConstMetric(req, MetricType::Counter, 94, {"b", "1"}),
      prom::MustNewConstMetric(req, MetricType::Counter, 11, {"b", "0"}),
      prom::MustNewConstMetric(req, MetricType::Counter, 1e6, {"a", "10"}),
      prom::MustNewConstMetric(lq, MetricType::Gauge, -3, {"b"}),
      prom::MustNewConstMetric(lq, MetricType::Gauge, 0, {"a"}),
      prom::MustNewConstMetric(odd, MetricType::Gauge, 0.5, {"quote\" back\\ nl\n"}),
  };
}

// Families come out sorted by name and series by label values, so domain a precedes b and
// worker_id 0 precedes 1. In HELP only backslash and newline are escaped and the quotes stay;
// label values also escape the double quote. 1e6 is written as 1e+06.
constexpr const char* kGoldenText =
    "# HELP odd_help back\\\\slash\\nnewline \"quoted\"\n"
    "# TYPE odd_help gauge\n"
    "odd_help{v=\"quote\\\" back\\\\ nl\\n\"} 0.5\n"
    "# HELP uwsgi_listen_queue Length of listen queue\n"
    "# TYPE uwsgi_listen_queue gauge\n"
    "uwsgi_listen_queue{domain=\"a\"} 0\n"
    "uwsgi_listen_queue{domain=\"b\"} -3\n"
    "# HELP uwsgi_worker_requests Number of requests processed by worker\n"
    "# TYPE uwsgi_worker_requests counter\n"
    "uwsgi_worker_requests{domain=\"a\",worker_id=\"10\"} 1e+06\n"
    "uwsgi_worker_requests{domain=\"b\",worker_id=\"0\"} 11\n"
    "uwsgi_worker_requests{domain=\"b\",worker_id=\"1\"} 94\n";

// Empty Accept and Accept-Encoding give the text format with no Content-Encoding, hence exactly
// one header.
TEST(Exposition, TextFormatGolden) {
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(Sample())));
  auto a = prom::ServeMetrics(reg, "", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kGoldenText);
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].second, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
}

// An empty registry still answers 200 with an empty body rather than an error.
TEST(Exposition, EmptyRegistryAnswersEmpty) {
  prom::Registry reg;
  auto a = prom::ServeMetrics(reg, "", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

// Within one family a series with fewer labels sorts first, so m{a="z"} with one label precedes
// m{a="x",b="y"} with two, even though x sorts before z.
TEST(Exposition, SeriesOrderedByLabelCountThenValues) {
  auto d2 = prom::NewDesc("m", "h", {"a", "b"});
  auto d1 = prom::NewDesc("m", "h", {"a"});
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(std::vector<prom::ConstMetric>{
      prom::MustNewConstMetric(d2, MetricType::Gauge, 1, {"x", "y"}),
      prom::MustNewConstMetric(d1, MetricType::Gauge, 2, {"z"}),
  })));
  EXPECT_EQ(prom::ServeMetrics(reg, "", "").body,
            "# HELP m h\n# TYPE m gauge\nm{a=\"z\"} 2\nm{a=\"x\",b=\"y\"} 1\n");
  // A family sent in order stays as sent; one out of order is sorted.
  auto d = prom::NewDesc("n", "h", {"a"});
  prom::Registry mixed;
  ASSERT_TRUE(mixed.Register(std::make_shared<Fixed>(std::vector<prom::ConstMetric>{
      prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"a"}),
      prom::MustNewConstMetric(d, MetricType::Gauge, 2, {"c"}),
      prom::MustNewConstMetric(d, MetricType::Gauge, 3, {"b"}),
  })));
  EXPECT_EQ(prom::ServeMetrics(mixed, "", "").body,
            "# HELP n h\n# TYPE n gauge\nn{a=\"a\"} 1\nn{a=\"b\"} 3\nn{a=\"c\"} 2\n");
}

// Any gathering error turns the whole answer into a 500 with a plain-text body. Even with gzip
// accepted, no Content-Encoding header is added and the body stays uncompressed, as the exact body
// and header list show.
TEST(Exposition, GatheringErrorsAnswer500) {
  auto d = prom::NewDesc("dup", "h", {"l"});
  auto other = prom::NewDesc("dup", "other help", {"l"});
  // With one error the body carries the message alone; with several it starts with a count and
  // each message starts with an asterisk. A family's help is fixed by its first series, so the
  // series under other, whose help is other help, is reported against h.
  struct Case {
    std::vector<prom::ConstMetric> metrics;
    std::string body;
  } cases[] = {
      {{prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"x"}),
        prom::MustNewConstMetric(d, MetricType::Gauge, 2, {"x"})},
       "An error has occurred while serving metrics:\n\ncollected metric \"dup\" { label { name: "
       "\"l\" value: \"x\" } "
       "gauge { value: 2 }} was collected before with the same name and label values\n"},
      // In order, then out of order: the repeat of an earlier series, not
      // the last one, is still found.
      {{prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"w"}),
        prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"x"}),
        prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"z"}),
        prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"y"}),
        prom::MustNewConstMetric(d, MetricType::Gauge, 2, {"x"})},
       "An error has occurred while serving metrics:\n\ncollected metric \"dup\" { label { name: "
       "\"l\" value: \"x\" } "
       "gauge { value: 2 }} was collected before with the same name and label values\n"},
      {{prom::MustNewConstMetric(d, MetricType::Gauge, 1, {"x"}),
        prom::MustNewConstMetric(d, MetricType::Gauge, 2, {"x"}),
        prom::MustNewConstMetric(other, MetricType::Gauge, 3, {"y"})},
       "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n* collected metric "
       "\"dup\" { label { "
       "name: \"l\" value: \"x\" } gauge { value: 2 }} was collected before with the same name and "
       "label values\n* "
       "collected metric dup label { name: \"l\" value: \"y\" } gauge { value: 3 } has help "
       "\"other help\" but should "
       "have \"h\"\n"},
  };
  // A fresh registry per case keeps one case's metrics out of the next.
  for (const auto& c : cases) {
    prom::Registry reg;
    ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(c.metrics)));
    auto a = prom::ServeMetrics(reg, "", "gzip");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, c.body);
    std::vector<std::pair<std::string, std::string>> want = {
        {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    EXPECT_EQ(a.headers, want);
  }
}

// NewConstMetric refuses a label-value count that differs from the number of label names, an
// invalid UTF-8 value, a metric name starting with a digit, a label name starting with a double
// underscore, and repeated label names. A value holding a valid two-byte UTF-8 sequence is
// accepted.
TEST(Exposition, ConstMetricChecks) {
  auto d = prom::NewDesc("ok_name", "h", {"a"});
  EXPECT_FALSE(prom::NewConstMetric(d, MetricType::Gauge, 1, {}));
  EXPECT_FALSE(prom::NewConstMetric(d, MetricType::Gauge, 1, {"\xff"}));
  EXPECT_FALSE(prom::NewConstMetric(prom::NewDesc("9bad", "h", {}), MetricType::Gauge, 1, {}));
  EXPECT_FALSE(
      prom::NewConstMetric(prom::NewDesc("m", "h", {"__reserved"}), MetricType::Gauge, 1, {"v"}));
  EXPECT_FALSE(
      prom::NewConstMetric(prom::NewDesc("m", "h", {"a", "a"}), MetricType::Gauge, 1, {"v", "w"}));
  EXPECT_TRUE(prom::NewConstMetric(d, MetricType::Counter, 1, {"caf\xC3\xA9"}));
}

// The second collector describes the same descriptor as the first, so Register refuses it.
TEST(Exposition, RegistryRefusesDuplicateDescriptors) {
  auto one = Sample();
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(std::vector<prom::ConstMetric>{one[0]}, true)));
  EXPECT_FALSE(reg.Register(std::make_shared<Fixed>(std::vector<prom::ConstMetric>{one[0]}, true)));
  // A collector that describes nothing is taken unchecked.
  EXPECT_TRUE(reg.Register(std::make_shared<Fixed>(std::vector<prom::ConstMetric>{one[0]}, false)));
}

// The delimited protobuf body is a run of MetricFamily messages, each preceded by its varint32
// length.
TEST(Exposition, DelimitedProtobufRoundTrip) {
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(Sample())));
  auto a = prom::ServeMetrics(
      reg,
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
      "");
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(a.body.data()),
                                            static_cast<int>(a.body.size()));
  std::vector<io::prometheus::client::MetricFamily> got;
  std::uint32_t len = 0;
  // ReadVarint32 fails at the end of the buffer, which ends the loop. PushLimit keeps
  // ParseFromCodedStream from reading past the current message, and PopLimit restores the outer
  // bound for the next length.
  while (in.ReadVarint32(&len)) {
    auto limit = in.PushLimit(static_cast<int>(len));
    io::prometheus::client::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    got.push_back(std::move(f));
  }
  // Families arrive sorted by name, so index 2 is uwsgi_worker_requests. Its series are sorted
  // too, which makes metric(1) the domain b, worker_id 0 series: label(1) is worker_id with value
  // 0, and the counter is 11.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].name(), "uwsgi_worker_requests");
  EXPECT_EQ(got[2].type(), io::prometheus::client::COUNTER);
  ASSERT_EQ(got[2].metric_size(), 3);
  EXPECT_EQ(got[2].metric(1).label(1).value(), "0");
  EXPECT_EQ(got[2].metric(1).counter().value(), 11);
  // got[1] is uwsgi_listen_queue, whose second series, domain b, holds -3.
  EXPECT_EQ(got[1].metric(1).gauge().value(), -3);
}

// compact-text writes each family on one line. text writes nested blocks indented two spaces per
// level and ends each family with a blank line.
TEST(Exposition, ProtobufTextForms) {
  prom::Registry reg;
  auto lq = prom::NewDesc("uwsgi_listen_queue", "Length of listen queue", {"domain"});
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(
      std::vector<prom::ConstMetric>{prom::MustNewConstMetric(lq, MetricType::Gauge, 2, {"a"})})));
  auto compact = prom::ServeMetrics(
      reg,
      "application/"
      "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
      "");
  EXPECT_EQ(compact.body,
            "name: \"uwsgi_listen_queue\" help: \"Length of listen queue\" type: GAUGE metric { "
            "label { name: "
            "\"domain\" value: \"a\" } gauge { value: 2 } }\n");
  auto text = prom::ServeMetrics(
      reg, "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
      "");
  EXPECT_EQ(text.body,
            "name: \"uwsgi_listen_queue\"\nhelp: \"Length of listen queue\"\ntype: GAUGE\nmetric "
            "{\n  label {\n    "
            "name: \"domain\"\n    value: \"a\"\n  }\n  gauge {\n    value: 2\n  }\n}\n\n");
}

TEST(Exposition, GzipBodyDecompressesToTheText) {
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Fixed>(Sample())));
  auto a = prom::ServeMetrics(reg, "", "gzip");
  // Content-Encoding appears as the second header, after Content-Type, only when gzip is
  // negotiated.
  ASSERT_EQ(a.headers.size(), 2u);
  EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
  z_stream zs{};
  // A windowBits value of 15 plus 16 tells zlib to expect a gzip header and trailer rather than a
  // raw zlib stream.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // A 64 KiB buffer holds the whole golden text, so one inflate call with Z_FINISH must reach
  // Z_STREAM_END; total_out then gives the real length.
  std::string out(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(a.body.data());
  zs.avail_in = static_cast<uInt>(a.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, kGoldenText);
}

}  // namespace
