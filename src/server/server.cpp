#include "server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "logger/bytesize.h"
#include "logger/file_rotator.h"
#include "logger/init.h"
#include "logger/log.h"
#include "prom/handler.h"
#include "ratelimit/ratelimit.h"
#include "server/favicon.h"
#include "server/landpage.h"
#include "server/mux.h"
#include "server/probe.h"
#include "server/ratelimit_middleware.h"

namespace server {

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(version.empty() ? "1.0.0" : std::move(version)),
      CommonConfig(exporter::DefaultConfig()),
      promReg(std::make_shared<prom::Registry>()) {}

std::shared_ptr<Server> NewServer(std::string name, std::string version) {
  return std::make_shared<Server>(std::move(name), std::move(version));
}

// The line break at the end of the text is kept on purpose, as in the other
// messages that carry one.
void Server::PrintVersion() { logger::Log().Infof("{} version: {}\n", Name, Version); }

utils::Result<> Server::setupLog() {
  const auto& cfg = CommonConfig.Logging;
  auto size = logger::ParseByteSize(cfg.MaxSize);
  if (!size) {
    logger::Log().Errorf("Parsing log size failed: {}", size.error().What());
    return std::unexpected(size.error());
  }
  if (cfg.MaxAge < utils::kSecond) {
    // Files in the field may mean what they say, so the value stands; but a
    // bare integer is nanoseconds, and "max_age: 3600" was surely an hour.
    // Said before the switch to the file, which would rotate it away at once.
    std::string hint =
        cfg.MaxAge > 0
            ? fmt::format(" A bare integer counts nanoseconds: for {0} seconds write {0}s.",
                          cfg.MaxAge)
            : "";
    logger::Log().Warnf(
        "log max_age is {} ({} nanoseconds), below one second: the log file is "
        "rotated on nearly every line.{}",
        utils::FormatDuration(cfg.MaxAge), cfg.MaxAge, hint);
  }
  logger::Init(logger::NewFileRotator(cfg.LogPath, *size, cfg.MaxAge), cfg.Level);
  return {};
}

utils::Result<> Server::setupFront() {
  const auto& c = CommonConfig;
  Front.headerTimeout = std::chrono::nanoseconds(c.HeaderTimeout);
  Front.idleTimeout = std::chrono::nanoseconds(c.IdleTimeout);
  Front.writeTimeout = std::chrono::nanoseconds(c.WriteTimeout);
  Front.maxConnections = static_cast<std::size_t>(c.MaxConnections);
  if (c.WebConfigFile.empty()) return {};
  // Every cause, from reading the file to loading its certificate, under one
  // prefix naming the file.
  auto fail = [&](const utils::Error& e) {
    return utils::Fail(fmt::format("web configuration {}: {}", c.WebConfigFile, e.What()));
  };
  auto web = web::LoadWebConfig(c.WebConfigFile);
  if (!web) return fail(web.error());
  if (web->tls) {
    auto tls = web::TlsContext::Create(*web->tls);
    if (!tls) return fail(tls.error());
    Front.tls = std::move(*tls);
  }
  if (!web->users.empty()) {
    auto auth = web::BasicAuth::Create(web->users);
    if (!auth) return fail(auth.error());
    Front.auth = std::move(*auth);
  }
  Front.headers = web->headers;
  return {};
}

std::optional<std::string> InvalidMetricsPath(const std::string& path) {
  if (path.empty()) return "it is empty";
  if (path.front() != '/') return "it does not begin with \"/\"";
  if (path == "/" || path == "/healthz" || path == "/favicon.ico" || path == "/probe" ||
      path == "/probe/" || path == "/targets" || path == "/targets/" || path == "/exporter/metrics")
    return "it is already the path of another endpoint";
  if (path.find_first_of("{} \t") != std::string::npos) return "it holds a brace or a blank";
  // A request can never reach these: "?" and "#" end the path, "%" is
  // decoded away, and an unclean path is redirected to its clean form.
  if (path.find_first_of("?#%") != std::string::npos) return "it holds \"?\", \"#\" or \"%\"";
  if (CleanPath(path) != path)
    return fmt::format("it is not in its clean form (\"{}\")", CleanPath(path));
  return std::nullopt;
}

utils::Result<> Server::setupHttpServer(std::optional<Targets> targets,
                                        std::shared_ptr<prom::Registry> own) {
  auto& log = logger::Log();
  auto mux = std::make_shared<ServeMux>();
  // The Server owns the HTTP server and through it the routes, so the routes
  // refer to it without owning it.
  mux->Handle("/healthz",
              std::make_shared<HandlerFunction>(
                  [this](ResponseWriter& w, const HttpRequest& r) { healthzHandler(w, r); }));
  if (auto why = InvalidMetricsPath(CommonConfig.MetricsPath)) {
    auto err =
        utils::Error(fmt::format("invalid metricsPath \"{}\": {}", CommonConfig.MetricsPath, *why));
    log.Errorf("Failed to register the metrics path: {}", err.What());
    return std::unexpected(err);
  }
  mux->HandleBlocking(CommonConfig.MetricsPath,
                      std::shared_ptr<BlockingHandler>(std::shared_ptr<void>(), this));
  if (targets) {
    mux->HandleBlocking("/targets",
                        std::make_shared<TargetsHandler>(
                            *targets, fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port),
                            Front.tls != nullptr));
    mux->HandleBlocking("/probe", std::make_shared<ProbeHandler>(*this, std::move(*targets)));
  }
  if (own)
    mux->HandleBlocking("/exporter/metrics", std::make_shared<OwnMetricsHandler>(*this, own));
  const auto& c = CommonConfig;
  if (c.UseRatelimit) {
    std::shared_ptr<ratelimit::RateLimiter> limiter;
    auto built = ratelimit::NewRateLimiter(c.RateLimitInterval, c.RateLimitSize);
    if (built)
      limiter = std::move(*built);
    else
      log.Errorf("ratelimit middleware init error: {}", built.error().What());
    Use({Ratelimit(limiter, c.RateLimitInterval, c.RateLimitSize)});
  }
  std::string addr = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name,
                         Front.tls ? "https" : "http", addr)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  auto http = std::make_unique<HttpServer>(addr, mux, Front);
  auto page = NewLandingPage(LandingPageConfig{
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version});
  if (!page) {
    log.Errorf("Failed to create landing page: {}", page.error().What());
    return std::unexpected(page.error());
  }
  mux->Handle("/", *page);
  mux->Handle("/favicon.ico", NewFavicon(kFaviconIco));
  server = std::move(http);
  log.Infof("Server is running on {}", addr);
  return {};
}

void Server::Use(std::initializer_list<HandlerFunc> fs) {
  handlers.insert(handlers.end(), fs.begin(), fs.end());
}

Request Server::createRequest(ResponseWriter& w, const HttpRequest& r) {
  return NewRequest(r, w, handlers);
}

bool Server::Admit(ResponseWriter& w, const HttpRequest& r) {
  Request req = createRequest(w, r);
  for (const auto& h : req.handlers) {
    h(req);
    if (req.Error) return false;
  }
  return true;
}

prom::Scrape ScrapeOf(const HttpRequest& r, utils::Duration offset) {
  auto given = ScrapeTimeout(r);
  if (!given) return {};  // no deadline, as before the header existed
  auto timeout = *given;
  auto margin = std::chrono::nanoseconds(offset);
  // The time-out less the margin, but never less than the margin itself,
  // nor more than the whole time-out: a margin as long as the time-out
  // would leave nothing, and a longer time-out never gives a shorter
  // deadline (0.5 s and 0.6 s both give 500 ms with a 500 ms margin).
  timeout = std::min(timeout, std::max(timeout - margin, margin));
  auto from = r.received == std::chrono::steady_clock::time_point{}
                  ? std::chrono::steady_clock::now()
                  : r.received;
  return prom::Scrape{from + timeout};
}

void WriteAnswer(ResponseWriter& w, prom::Answer a) {
  for (auto& [k, v] : a.headers) w.SetHeader(std::move(k), std::move(v));
  w.WriteHeader(a.status);
  w.Write(a.body);
}

void Server::Serve(ResponseWriter& w, const HttpRequest& r) {
  WriteAnswer(w, prom::ServeMetrics(*promReg, r.Header("Accept"), r.Header("Accept-Encoding"),
                                    ScrapeOf(r, CommonConfig.ScrapeTimeoutOffset)));
}

}  // namespace server
