/*
 * Turns one gathering of the registry into an HTTP answer. Collector errors give a plain-text 500
 * that lists them; otherwise Negotiate picks the encoder from the Accept header, and NegotiateGzip
 * decides whether the encoded body is compressed.
 */
#include "prom/handler.h"

#include <exception>

#include "prom/encode.h"

namespace prom {

Answer ServeMetrics(Registry& registry, std::string_view accept, std::string_view acceptEncoding,
                    const Scrape& scrape) {
  Gathered g = registry.Gather(scrape);
  Answer a;
  // Any single error fails the whole scrape: none of the families gathered alongside it are
  // encoded.
  if (!g.errors.empty()) {
    a.status = 500;
    a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    a.body = "An error has occurred while serving metrics:\n\n" + ErrorsText(g.errors) + "\n";
    return a;
  }
  Negotiated n = Negotiate(accept);
  switch (n.format) {
    case Format::Text:
      EncodeText(a.body, g.families);
      break;
    case Format::ProtoDelimited:
      EncodeProtoDelimited(a.body, g.families);
      break;
    case Format::ProtoText:
      EncodeProtoText(a.body, g.families, false);
      break;
    case Format::ProtoCompact:
      EncodeProtoText(a.body, g.families, true);
      break;
  }
  a.headers.emplace_back("Content-Type", n.contentType);
  if (NegotiateGzip(acceptEncoding)) {
    try {
      // Content-Encoding is added only after Gzip returns, so a throw leaves the headers matching
      // the uncompressed body.
      a.body = Gzip(a.body);
      a.headers.emplace_back("Content-Encoding", "gzip");
    } catch (const std::exception&) {
      // Out of memory in zlib: the identity body is still a correct answer.
    }
  }
  return a;
}

}  // namespace prom
