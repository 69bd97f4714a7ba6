/*
 * Converts gathered families and single metrics to the client MetricFamily protobuf messages and
 * writes them in the delimited binary form or the text forms; it also gzips a body with zlib. A
 * single ToProto builds the label and counter-or-gauge shape for both MetricText and the encoders,
 * and each family is converted afresh on every call.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <stdexcept>

#include "metrics.pb.h"
#include "prom/encode.h"

namespace prom {
namespace {

namespace pb = io::prometheus::client;

void ToProto(const std::vector<LabelPair>& labels, MetricType type, double value, pb::Metric& out) {
  for (const auto& l : labels) {
    auto* lp = out.add_label();
    lp->set_name(l.name);
    lp->set_value(l.value);
  }
  if (type == MetricType::Counter)
    out.mutable_counter()->set_value(value);
  else
    out.mutable_gauge()->set_value(value);
}

pb::MetricFamily ToProto(const Family& f) {
  pb::MetricFamily out;
  out.set_name(f.name);
  out.set_help(f.help);
  out.set_type(f.type == MetricType::Counter ? pb::COUNTER : pb::GAUGE);
  out.mutable_metric()->Reserve(static_cast<int>(f.series.size()));
  for (const auto& s : f.series) ToProto(s.labels, f.type, s.value, *out.add_metric());
  return out;
}

}  // namespace

std::string MetricText(const ConstMetric& m) {
  pb::Metric pm;
  ToProto(m.labels, m.type, m.value, pm);
  return pm.ShortDebugString();
}

void EncodeProtoDelimited(std::string& out, const std::vector<Family>& families) {
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  for (const auto& family : families) {
    pb::MetricFamily f = ToProto(family);
    // Each message is prefixed by its varint length; ByteSizeLong also caches the sizes that
    // SerializeWithCachedSizes relies on, so it must run first.
    coded.WriteVarint32(static_cast<std::uint32_t>(f.ByteSizeLong()));
    f.SerializeWithCachedSizes(&coded);
  }
}

void EncodeProtoText(std::string& out, const std::vector<Family>& families, bool compact) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  for (const auto& f : families) {
    std::string s;
    printer.PrintToString(ToProto(f), &s);
    while (compact && !s.empty() && s.back() == ' ') s.pop_back();
    out += s;
    out += '\n';
  }
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // deflateBound sizes the buffer so that one deflate call with Z_FINISH can complete; the later
  // resize to total_out drops the unused tail.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // deflateEnd runs before the throw, so zlib's state is freed even when deflate fails.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace prom
