#pragma once
// The exposition formats and their negotiation.
#include <string>
#include <string_view>
#include <vector>

#include "prom/registry.h"

namespace prom {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompact };

struct Negotiated {
  Format format = Format::Text;
  std::string contentType;  // including the escaping term
};

// Picks the format from an Accept header (empty: none given).
Negotiated Negotiate(std::string_view accept);

// True when the Accept-Encoding header makes gzip win over identity.
bool NegotiateGzip(std::string_view acceptEncoding);

void EncodeText(std::string& out, const std::vector<Family>& families);
void EncodeProtoDelimited(std::string& out, const std::vector<Family>& families);
void EncodeProtoText(std::string& out, const std::vector<Family>& families, bool compact);

std::string Gzip(std::string_view data);

// The protobuf short text form of one metric (its labels and value), as the
// gathering's error messages quote it.
std::string MetricText(const ConstMetric& m);

}  // namespace prom
