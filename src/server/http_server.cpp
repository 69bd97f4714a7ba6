#include "server/http_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::atomic<bool> busy{false};
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::string a, std::shared_ptr<ServeMux> m) : address(std::move(a)), mux(std::move(m)) {}

  std::string address;
  std::shared_ptr<ServeMux> mux;
  asio::io_context ioc;
  asio::thread_pool blocking{kBlockingThreads};
  tcp::acceptor acceptor{ioc};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool shuttingDown = false;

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
      auto conn = std::make_shared<Conn>(std::move(socket));
      {
        std::lock_guard lock(mu);
        if (shuttingDown) continue;  // the socket closes as conn goes away
        conns.insert(conn);
      }
      asio::co_spawn(conn->stream.get_executor(), Session(conn), asio::detached);
    }
  }

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }

  // Why a request could not be read: a status to answer with before closing,
  // or none when the peer is simply gone.
  static std::optional<int> Refusal(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == http::error::partial_message)
      return std::nullopt;
    return 400;
  }

  // The route's answer: blocking routes are admitted here and served on the
  // blocking pool, where waiting on stats servers holds up no I/O thread.
  awaitable<void> Dispatch(ResponseWriter& w, const HttpRequest& r) {
    try {
      auto route = mux->Dispatch(w, r);
      if (route.blocking == nullptr) {
        if (route.handler) route.handler->ServeHTTP(w, r);
        co_return;
      }
      if (!route.blocking->Admit(w, r)) co_return;
      co_await asio::co_spawn(
          blocking.get_executor(),
          [&]() -> awaitable<void> {
            route.blocking->Serve(w, r);
            co_return;
          },
          use_awaitable);
    } catch (const std::exception&) {
      w = ResponseWriter();
      HttpError(w, "Internal Server Error", 500);
    }
  }

  // Writes the answer (only its head for HEAD); false when that failed.
  static awaitable<bool> Write(beast::tcp_stream& stream, ResponseWriter& w, unsigned version,
                               bool keepAlive, bool headOnly) {
    http::response<http::string_body> res{static_cast<http::status>(w.Status()), version};
    for (const auto& [k, v] : w.Headers()) res.insert(k, v);
    res.body() = std::move(w.Body());
    res.keep_alive(keepAlive);
    res.prepare_payload();
    beast::error_code ec;
    if (headOnly) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(ec, std::ignore) =
          co_await http::async_write_header(stream, sr, asio::as_tuple(use_awaitable));
    } else {
      std::tie(ec, std::ignore) =
          co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    }
    if (ec && w.WriteErrorHandler()) w.WriteErrorHandler()(ec.message());
    co_return !ec;
  }

  // Answers an unreadable request with its status and closes.
  static awaitable<void> Refuse(beast::tcp_stream& stream, int status, unsigned version) {
    ResponseWriter w;
    HttpError(
        w, fmt::format("{} {}", status, http::obsolete_reason(static_cast<http::status>(status))),
        status);
    co_await Write(stream, w, version, false, false);
  }

  // One connection: read a request, dispatch it, write the answer; again
  // while the connection is kept alive.
  awaitable<void> Session(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    while (!ShuttingDown()) {
      conn->busy = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto [ec, ignored] =
          co_await http::async_read(conn->stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) {
        if (auto status = Refusal(ec)) co_await Refuse(conn->stream, *status, 11);
        break;
      }
      conn->busy = true;
      auto req = parser.release();
      HttpRequest r;
      r.received = std::chrono::steady_clock::now();
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (!ParseTarget(req.target(), r)) {
        co_await Refuse(conn->stream, 400, req.version());
        break;
      }

      ResponseWriter w;
      co_await Dispatch(w, r);
      bool keepAlive = req.keep_alive() && !ShuttingDown();
      bool written = co_await Write(conn->stream, w, req.version(), keepAlive,
                                    req.method() == http::verb::head);
      if (!written || !keepAlive) break;
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.socket().close(ignored);
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
    }
    cv.notify_all();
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

HttpServer::HttpServer(std::string address, std::shared_ptr<ServeMux> mux)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(mux))) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  impl_->blocking.join();
}

boost::asio::io_context& HttpServer::Context() { return impl_->ioc; }

utils::Result<> HttpServer::ListenAndServe() {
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
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown) return {};
  }

  auto guard = asio::make_work_guard(s.ioc);
  asio::co_spawn(s.ioc, s.AcceptLoop(), asio::detached);
  std::vector<std::jthread> extra;
  for (std::size_t i = 1; i < kIoThreads; ++i) extra.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  return {};
}

HttpServer::ShutdownOutcome HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto s = impl_;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(s->mu);
    s->shuttingDown = true;
    for (const auto& c : s->conns)
      if (!c->busy) idle.push_back(c);
  }
  asio::post(s->ioc, [s] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
  for (const auto& c : idle) {
    asio::post(c->stream.get_executor(), [c] {
      boost::system::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.socket().close(ignored);
    });
  }
  std::unique_lock lock(s->mu);
  bool done = s->cv.wait_until(lock, deadline, [&] { return s->conns.empty(); });
  lock.unlock();
  s->ioc.stop();
  return done ? ShutdownOutcome::Completed : ShutdownOutcome::TimedOut;
}

}  // namespace server
