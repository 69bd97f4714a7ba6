/*
 * Table-driven checks of prom::Negotiate and prom::NegotiateGzip. Negotiate maps an Accept header
 * to an exposition Format and the Content-Type to send. NegotiateGzip decides from an
 * Accept-Encoding header whether to compress. Every expected content type carries an escaping
 * parameter, which defaults to underscores.
 */
#include <gtest/gtest.h>

#include "prom/encode.h"

namespace {

// Default answer: a header that names no recognized type and version yields this text type.
constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
    "escaping=underscores";

TEST(Negotiate, AcceptHeaderPicksTheFormat) {
  using prom::Format;
  struct Case {
    const char* accept;
    Format format;
    std::string contentType;
  } cases[] = {
      {"", Format::Text, kText},
      {"text/plain", Format::Text, kText},
      {"text/plain;version=0.0.4", Format::Text, kText},
      {"text/plain;version=1.0.0", Format::Text,
       kText},  // unknown version: falls through to the default
      {"application/openmetrics-text; version=1.0.0", Format::Text, kText},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3",
       Format::ProtoDelimited, kDelim},
      {"text/plain;q=0.3, application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; q=0.7",
       Format::ProtoDelimited, kDelim},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::ProtoText,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
       "escaping=underscores"},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       Format::ProtoCompact,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; "
       "escaping=underscores"},
      {"text/plain;version=0.0.4;escaping=allow-utf-8", Format::Text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"text/plain;escaping=bogus", Format::Text, kText},
      // The last valid escaping among the entries walked, up to the deciding one.
      {"application/json;escaping=dots;q=0.9, text/plain;escaping=values;q=0.5, "
       "*/*;escaping=underscores;q=0.1",
       Format::Text, "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      {"application/json;escaping=dots", Format::Text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      // At equal quality a concrete type comes before "*".
      {"*/*, "
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::ProtoDelimited, kDelim},
      // Lenient parsing: blanks, case of parameter names, bad q.
      {"  Application/Vnd.Google.Protobuf ; PROTO=io.prometheus.client.MetricFamily ; "
       "Encoding=delimited ",
       Format::ProtoDelimited, kDelim},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=bogus,"
       "text/plain;q=0.1",
       Format::Text, kText},
      {",,;;//, =;", Format::Text, kText},
      {"\xff\xfe", Format::Text, kText},
  };
  for (const auto& c : cases) {
    auto n = prom::Negotiate(c.accept);
    EXPECT_EQ(n.format, c.format) << c.accept;
    EXPECT_EQ(n.contentType, c.contentType) << c.accept;
  }
}

// gzip is chosen only when its quality beats identity's: gzip;q=0.5 loses to identity at the
// implied 1, while identity;q=0.5 lets gzip win. A lone * does not select gzip, but * at 0.1 still
// ranks below an explicit gzip at 0.2. Both q=0 and an unparseable q disable gzip, and the token
// is matched regardless of case.
TEST(Negotiate, GzipOnlyWhenItWinsByQuality) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"*", false},
      {"gzip;q=0", false},
      {"gzip;q=0.5, identity", false},
      {"identity;q=0.5, gzip", true},
      {"gzip, deflate, br", true},
      {"deflate", false},
      {"GZIP", true},
      {"*;q=0.1, gzip;q=0.2", true},
      {"identity;q=0, *;q=0", false},
      {"gzip;q=junk", false},
      {" , ;q=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prom::NegotiateGzip(c.header), c.gzip) << c.header;
}

}  // namespace
