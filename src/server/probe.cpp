#include "server/probe.h"

#include <fmt/format.h>

#include "prom/handler.h"
#include "server/mux.h"
#include "server/server.h"

namespace server {
namespace {

// One target as the only collector of a registry made for the request.
class OneTarget final : public prom::Collector {
 public:
  OneTarget(const Targets& targets, const std::string& name) : targets_(targets), name_(name) {}
  void Describe(prom::DescSink&) override {}
  void Collect(prom::MetricSink& sink) override { read = targets_.collect(sink, name_); }
  bool read = false;

 private:
  const Targets& targets_;
  const std::string& name_;
};

}  // namespace

std::optional<std::string> ProbeHandler::domain(ResponseWriter& w, const HttpRequest& r,
                                                bool known) const {
  auto values = QueryValues(r.query, "domain");
  if (!values) {
    HttpError(w, "malformed query", 400);
    return std::nullopt;
  }
  if (values->empty()) {
    HttpError(w, "the domain parameter is missing", 400);
    return std::nullopt;
  }
  if (values->size() > 1) {
    HttpError(w, "the domain parameter is given more than once", 400);
    return std::nullopt;
  }
  if (!known && !targets_.has(values->front())) {
    HttpError(w, fmt::format("unknown domain {:?}", values->front()), 404);
    return std::nullopt;
  }
  return std::move(values->front());
}

bool ProbeHandler::Admit(ResponseWriter& w, const HttpRequest& r) {
  // The domain first: a request for no target takes no token of the bucket.
  return domain(w, r).has_value() && server_.Admit(w, r);
}

void ProbeHandler::Serve(ResponseWriter& w, const HttpRequest& r) {
  // Admit found it; a domain gone since is a target that cannot be read.
  auto name = domain(w, r, /*known=*/true);
  if (!name) return;
  prom::Registry registry;
  auto target = std::make_shared<OneTarget>(targets_, *name);
  (void)registry.Register(target);  // it describes nothing, so nothing is checked
  auto answer = prom::ServeMetrics(registry, r.Header("Accept"), r.Header("Accept-Encoding"),
                                   ScrapeOf(r, server_.CommonConfig.ScrapeTimeoutOffset));
  // The target's own up is the scrape's: a stats server that cannot be read
  // fails the scrape, and the log says why.
  if (!target->read && answer.status == 200) {
    HttpError(w, fmt::format("the stats server of domain {:?} could not be read", *name), 503);
    return;
  }
  WriteAnswer(w, std::move(answer));
}

void TargetsHandler::Serve(ResponseWriter& w, const HttpRequest& r) {
  // The host and port the request was sent to; the listener's port when
  // the Host header names none, the listener itself when there is none.
  std::string host(r.Header("Host"));
  auto bracket = host.rfind(']');
  bool hasPort = host.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
  if (host.empty())
    host = host_;
  else if (!hasPort)
    host += host_.substr(host_.rfind(':'));
  std::string body = "[";
  for (const auto& name : targets_.names()) {
    if (body.size() > 1) body += ",";
    body += fmt::format(
        "{{\"targets\":[{}],\"labels\":{{\"__metrics_path__\":\"/probe\",{}\"__param_domain\":{},"
        "\"domain\":{}}}}}",
        JsonString(host), tls_ ? "\"__scheme__\":\"https\"," : "", JsonString(name),
        JsonString(name));
  }
  body += "]\n";
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

bool OwnMetricsHandler::Admit(ResponseWriter& w, const HttpRequest& r) {
  return server_.Admit(w, r);
}

void OwnMetricsHandler::Serve(ResponseWriter& w, const HttpRequest& r) {
  WriteAnswer(w, prom::ServeMetrics(*registry_, r.Header("Accept"), r.Header("Accept-Encoding"),
                                    ScrapeOf(r, server_.CommonConfig.ScrapeTimeoutOffset)));
}

}  // namespace server
