#include "server/http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "logger/log.h"
#include "server/mux.h"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::size_t kIoThreads = 2;
constexpr std::size_t kBlockingThreads = 4;
// Password checks (bcrypt) run one at a time on a thread of their own, never
// on the pool that serves scrapes; past this many waiting, a request with
// credentials not seen before is refused at once.
constexpr std::size_t kMaxPendingPasswordChecks = 16;
// The longest a scrape's own time-out (X-Prometheus-Scrape-Timeout-Seconds)
// may stretch the writing of its answer beyond write_timeout.
constexpr std::chrono::nanoseconds kMaxScrapeWrite = std::chrono::minutes(2);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Conn {
  Conn(tcp::socket s, std::uint64_t n) : stream(std::in_place_type<beast::tcp_stream>, std::move(s)), id(n) {}
  Conn(tcp::socket s, std::uint64_t n, std::shared_ptr<asio::ssl::context> c)
      : ctx(std::move(c)), stream(std::in_place_type<TlsStream>, std::move(s), *ctx), id(n) {}
  std::shared_ptr<asio::ssl::context> ctx;  // outlives the stream made with it
  std::variant<beast::tcp_stream, TlsStream> stream;
  const std::uint64_t id;  // accept order
  // A request has been read and is being answered: such a connection is
  // never closed to make room.
  std::atomic<bool> busy{false};
  // When the connection is closed unless it gets further (steady clock
  // nanoseconds; 0: never). The server's sweep enforces it, so setting it
  // costs a store, not a timer per read and write.
  std::atomic<std::int64_t> deadline{0};
  // When the answer being written began to be written (steady clock
  // nanoseconds; 0: not writing).
  std::atomic<std::int64_t> writingSince{0};

  void Within(std::chrono::nanoseconds limit) {
    deadline.store((std::chrono::steady_clock::now() + limit).time_since_epoch().count(),
                   std::memory_order_relaxed);
  }
  void NoDeadline() { deadline.store(0, std::memory_order_relaxed); }

  beast::tcp_stream& Tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream);
  }
};

// Ends the connection from any thread.
void Close(const std::shared_ptr<Conn>& c) {
  asio::post(c->Tcp().get_executor(), [c] {
    boost::system::error_code ignored;
    c->Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->Tcp().socket().close(ignored);
  });
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::string a, std::shared_ptr<ServeMux> m, HttpOptions o)
      : address(std::move(a)), mux(std::move(m)), options(std::move(o)) {}

  std::string address;
  std::shared_ptr<ServeMux> mux;
  HttpOptions options;
  asio::io_context ioc;
  asio::thread_pool blocking{kBlockingThreads};
  asio::thread_pool passwords{1};
  std::atomic<std::size_t> pendingPasswordChecks{0};
  tcp::acceptor acceptor{ioc};
  // The acceptor is not safe to use from two threads: the accept loop and
  // the stop's close both run on this strand.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(ioc);

  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;  // oldest first
  std::uint64_t accepted = 0;
  bool shuttingDown = false;
  // Connections closed at the cap since the last warning, and when it was.
  std::uint64_t capped = 0;
  std::chrono::steady_clock::time_point lastCapWarning{};

  // Makes room for conn under the cap: false when it cannot have any.
  bool Admit(const std::shared_ptr<Conn>& conn) {
    std::shared_ptr<Conn> victim;
    bool admitted = true;
    std::uint64_t closed = 0;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return false;
      if (conns.size() >= options.maxConnections) {
        // Idle, still reading, or stuck writing for longer than
        // write_timeout (a client that asks and never reads).
        auto stuck =
            (std::chrono::steady_clock::now() - options.writeTimeout).time_since_epoch().count();
        for (auto it = conns.begin(); it != conns.end(); ++it) {
          auto since = it->second->writingSince.load(std::memory_order_relaxed);
          if (!it->second->busy || (since != 0 && since < stuck)) {
            victim = it->second;
            conns.erase(it);
            break;
          }
        }
        admitted = victim != nullptr;
        ++capped;
        closed = CapWarningDue();
      }
      if (admitted) conns.emplace(conn->id, conn);
    }
    if (victim) Close(victim);
    WarnCapped(closed);
    return admitted;
  }

  // The connections closed at the cap since the last warning, when one is
  // due (at most one a second), else 0. Called with mu held: by Admit, and
  // by the sweep, which so reports the tail of a burst within a second.
  std::uint64_t CapWarningDue() {
    auto now = std::chrono::steady_clock::now();
    if (capped == 0 || now - lastCapWarning < std::chrono::seconds(1)) return 0;
    lastCapWarning = now;
    return std::exchange(capped, 0);
  }

  void WarnCapped(std::uint64_t closed) {
    if (closed > 0)
      logger::Log().Warnf(
          "Closed {} connection(s) at the limit of {} open connections (max_connections)", closed,
          options.maxConnections);
  }

  awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: back off briefly rather than spin.
        asio::steady_timer t(ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // answers go out whole, at once
      auto conn = options.tls
                      ? std::make_shared<Conn>(std::move(socket), ++accepted, options.tls->Current())
                      : std::make_shared<Conn>(std::move(socket), ++accepted);
      // Refused: the socket closes as conn goes away, before the backlog fills.
      if (!Admit(conn)) continue;
      asio::co_spawn(conn->Tcp().get_executor(), Session(conn), asio::detached);
    }
  }

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }

  // Why a request could not be read: a status to answer with before closing,
  // or none when the peer is simply gone or too slow.
  static std::optional<int> Refusal(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == http::error::partial_message ||
        ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated)
      return std::nullopt;
    return 400;
  }

  // Basic auth, when configured, for every path but /healthz: true when the
  // request may go on, else the 401 is in w. A pair not seen before costs a
  // bcrypt, on the password thread, unless too many already wait for it.
  awaitable<bool> Authorized(ResponseWriter& w, const HttpRequest& r) {
    if (!options.auth || r.path == "/healthz") co_return true;
    auto header = r.Header("Authorization");
    auto verdict = options.auth->Check(header);
    if (verdict == web::BasicAuth::Verdict::Unknown) {
      verdict = web::BasicAuth::Verdict::Denied;
      if (pendingPasswordChecks.fetch_add(1) < kMaxPendingPasswordChecks) {
        bool ok = co_await asio::co_spawn(
            passwords.get_executor(),
            [&]() -> awaitable<bool> { co_return options.auth->Verify(header); }, use_awaitable);
        if (ok) verdict = web::BasicAuth::Verdict::Allowed;
      }
      pendingPasswordChecks.fetch_sub(1);
    }
    if (verdict == web::BasicAuth::Verdict::Allowed) co_return true;
    HttpError(w, "Unauthorized", 401);
    w.SetHeader("WWW-Authenticate", "Basic");
    co_return false;
  }

  // The route's answer: blocking routes are admitted here and served on the
  // blocking pool, where waiting on stats servers holds up no I/O thread.
  // True when it is the answer of an admitted blocking route (a scrape).
  awaitable<bool> Dispatch(ResponseWriter& w, const HttpRequest& r) {
    try {
      if (!co_await Authorized(w, r)) co_return false;
      auto route = mux->Dispatch(w, r);
      if (route.blocking == nullptr) {
        if (route.handler) route.handler->ServeHTTP(w, r);
        co_return false;
      }
      if (!route.blocking->Admit(w, r)) co_return false;
      co_await asio::co_spawn(
          blocking.get_executor(),
          [&]() -> awaitable<void> {
            route.blocking->Serve(w, r);
            co_return;
          },
          use_awaitable);
      co_return true;
    } catch (const std::exception&) {
      w = ResponseWriter();
      HttpError(w, "Internal Server Error", 500);
    }
    co_return false;
  }

  // Closes the connections past their deadline, a few times a second.
  awaitable<void> Sweep() {
    auto shortest = std::min({options.headerTimeout, options.idleTimeout, options.writeTimeout});
    auto tick = std::clamp<std::chrono::nanoseconds>(shortest / 10, std::chrono::milliseconds(10),
                                                     std::chrono::milliseconds(250));
    asio::steady_timer timer(ioc);
    for (;;) {
      timer.expires_after(tick);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      std::vector<std::shared_ptr<Conn>> late;
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::uint64_t closed = 0;
      {
        std::lock_guard lock(mu);
        if (shuttingDown) co_return;
        for (const auto& [id, c] : conns) {
          auto d = c->deadline.load(std::memory_order_relaxed);
          if (d != 0 && d < now) late.push_back(c);
        }
        closed = CapWarningDue();
      }
      WarnCapped(closed);
      for (const auto& c : late) {
        c->NoDeadline();
        Close(c);
      }
    }
  }

  // Writes the answer (only its head for HEAD); false when that failed.
  template <class Stream>
  awaitable<bool> Write(Conn& conn, Stream& stream, ResponseWriter& w, unsigned version,
                        bool keepAlive, bool headOnly, std::chrono::nanoseconds limit) {
    http::response<http::string_body> res{static_cast<http::status>(w.Status()), version};
    for (const auto& [k, v] : w.Headers()) res.insert(k, v);
    for (const auto& [k, v] : options.headers)
      if (res.find(k) == res.end()) res.insert(k, v);
    res.body() = std::move(w.Body());
    res.keep_alive(keepAlive);
    res.prepare_payload();
    beast::error_code ec;
    conn.Within(limit);
    conn.writingSince.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
    if (headOnly) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(ec, std::ignore) =
          co_await http::async_write_header(stream, sr, asio::as_tuple(use_awaitable));
    } else {
      std::tie(ec, std::ignore) =
          co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    }
    conn.NoDeadline();
    conn.writingSince.store(0, std::memory_order_relaxed);
    if (ec && w.WriteErrorHandler()) w.WriteErrorHandler()(ec.message());
    co_return !ec;
  }

  // Answers an unreadable request with its status and closes.
  template <class Stream>
  awaitable<void> Refuse(Conn& conn, Stream& stream, int status, unsigned version) {
    ResponseWriter w;
    HttpError(
        w, fmt::format("{} {}", status, http::obsolete_reason(static_cast<http::status>(status))),
        status);
    co_await Write(conn, stream, w, version, false, false, options.writeTimeout);
  }

  // Requests on one connection: read one, dispatch it, write the answer;
  // again while the connection is kept alive.
  template <class Stream>
  awaitable<void> Requests(Conn& conn, Stream& stream) {
    beast::flat_buffer buffer;
    for (bool first = true; !ShuttingDown(); first = false) {
      conn.busy = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      // A new connection's first request counts from the accept; a kept one
      // waits up to the idle time-out for its next request's first byte,
      // then the header time-out runs.
      bool waiting = !first && buffer.size() == 0;
      if (!first) conn.Within(waiting ? options.idleTimeout : options.headerTimeout);
      beast::error_code ec;
      while (!ec && !parser.is_done()) {
        std::tie(ec, std::ignore) = co_await http::async_read_some(stream, buffer, parser,
                                                                   asio::as_tuple(use_awaitable));
        if (waiting && !ec) {
          waiting = false;
          conn.Within(options.headerTimeout);
        }
      }
      // A request being served is never timed out by the read timer.
      conn.NoDeadline();
      if (ec) {
        if (auto status = Refusal(ec)) co_await Refuse(conn, stream, *status, 11);
        break;
      }
      // A body of some other coding than chunked has no length this side
      // can know (RFC 9112, 6.3), and HTTP/1.1 requires Host: refused, and
      // the connection closed, so no body is read as a request.
      const auto& head = parser.get();
      if ((head.count(http::field::transfer_encoding) != 0 && !parser.chunked()) ||
          (head.version() >= 11 && head.count(http::field::host) == 0)) {
        co_await Refuse(conn, stream, 400, head.version());
        break;
      }
      conn.busy = true;
      auto req = parser.release();
      HttpRequest r;
      r.received = std::chrono::steady_clock::now();
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (!ParseTarget(req.target(), r)) {
        co_await Refuse(conn, stream, 400, req.version());
        break;
      }

      ResponseWriter w;
      bool scrape = co_await Dispatch(w, r);
      bool keepAlive = req.keep_alive() && !ShuttingDown();
      // Only an admitted scrape's answer may take as long as its scraper
      // waits, within a bound; any other answer gets write_timeout.
      auto limit = options.writeTimeout;
      if (scrape)
        limit = std::max(limit, std::min(kMaxScrapeWrite, ScrapeTimeout(r).value_or(limit)));
      bool written = co_await Write(conn, stream, w, req.version(), keepAlive,
                                    req.method() == http::verb::head, limit);
      if (!written || !keepAlive) break;
    }
  }

  awaitable<void> Session(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    // The first request (and the TLS handshake before it) must arrive within
    // the header time-out of the accept.
    conn->Within(options.headerTimeout);
    if (auto* tls = std::get_if<TlsStream>(&conn->stream)) {
      auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(use_awaitable));
      if (!ec) co_await Requests(*conn, *tls);
    } else {
      co_await Requests(*conn, std::get<beast::tcp_stream>(conn->stream));
    }
    beast::error_code ignored;
    conn->Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->Tcp().socket().close(ignored);
    std::lock_guard lock(mu);
    conns.erase(conn->id);
  }
};

utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto missing = [&](const char* why) {
    return utils::Fail(fmt::format("address {}: {}", address, why));
  };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return missing("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return missing("missing port in address");
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missing("missing port in address");
  std::string host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) return missing("too many colons in address");
  return std::pair{host, address.substr(colon + 1)};
}

HttpServer::HttpServer(std::string address, std::shared_ptr<ServeMux> mux, HttpOptions options)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(mux), std::move(options))) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  impl_->passwords.join();
  impl_->blocking.join();
  // What a stop cut off ends here: each connection left sees its socket
  // shut, its coroutine returns, and nothing of the server outlives it.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::seconds(1));
}

boost::asio::io_context& HttpServer::Context() { return impl_->ioc; }

utils::Result<> HttpServer::Listen() {
  Impl& s = *impl_;
  auto fail = [&](const std::string& op, const std::string& why) {
    return utils::Fail(fmt::format("listen tcp {}: {}: {}", s.address, op, why));
  };
  auto hp = SplitHostPort(s.address);
  if (!hp) return utils::Fail("listen tcp " + hp.error().What());
  auto [host, port] = *hp;
  boost::system::error_code ec;
  tcp::resolver resolver(s.ioc);
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec && host.empty())
    results = resolver.resolve("0.0.0.0", port,
                               tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail("lookup", ec.message());
  tcp::endpoint ep = results.begin()->endpoint();
  s.acceptor.open(ep.protocol(), ec);
  if (ec && host.empty() && ep.protocol() == tcp::v6()) {
    // A kernel without IPv6 (ipv6.disable=1, some containers) still serves
    // every interface over IPv4.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec.message());
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec.message());
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec.message());
  if (s.ShuttingDown()) return {};
  asio::co_spawn(s.acceptStrand, s.AcceptLoop(), asio::detached);
  asio::co_spawn(s.ioc, s.Sweep(), asio::detached);
  return {};
}

void HttpServer::Run() {
  Impl& s = *impl_;
  auto guard = asio::make_work_guard(s.ioc);
  std::vector<std::jthread> extra;
  for (std::size_t i = 1; i < kIoThreads; ++i) extra.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
}

void HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline,
                          std::function<void(ShutdownOutcome)> done) {
  auto s = impl_;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(s->mu);
    s->shuttingDown = true;
    for (const auto& [id, c] : s->conns)
      if (!c->busy) idle.push_back(c);
  }
  asio::post(s->acceptStrand, [s] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
  for (const auto& c : idle) Close(c);
  auto wait = [s, deadline, done = std::move(done)]() -> awaitable<void> {
    asio::steady_timer timer(s->ioc);
    auto outcome = ShutdownOutcome::Completed;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->conns.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          // Cut off what still runs: its peers learn at once, and the
          // requests' answers go nowhere.
          for (const auto& [id, c] : s->conns)
            ::shutdown(c->Tcp().socket().native_handle(), SHUT_RDWR);
          outcome = ShutdownOutcome::TimedOut;
          break;
        }
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
    }
    done(outcome);
    s->ioc.stop();
  };
  asio::co_spawn(s->ioc, wait, asio::detached);
}

}  // namespace server
