#pragma once
// GET /probe?domain=NAME: the exposition of one configured uWSGI domain, so
// that each instance can be scraped as a target of its own. Only configured
// names are accepted, so no request can make the exporter connect anywhere
// it was not told to.
#include <memory>
#include <optional>
#include <string>

#include "exporter/registry.h"
#include "server/http.h"

namespace server {

class Server;

class ProbeHandler final : public BlockingHandler {
 public:
  ProbeHandler(Server& server, std::shared_ptr<exporter::TargetSource> targets)
      : server_(server), targets_(std::move(targets)) {}

  // The metrics path's middleware (the rate limiter's bucket is shared), then
  // the domain: 400 when it is missing, given twice or the query is
  // malformed, 404 when no such domain is configured. Serve answers 503 when
  // the domain's stats server cannot be read, so the target's up says so.
  bool Admit(ResponseWriter& w, const HttpRequest& r) override;
  void Serve(ResponseWriter& w, const HttpRequest& r) override;

 private:
  // The requested domain, or nothing with the refusal written into w.
  std::optional<std::string> domain(ResponseWriter& w, const HttpRequest& r) const;

  Server& server_;
  std::shared_ptr<exporter::TargetSource> targets_;
};

}  // namespace server
