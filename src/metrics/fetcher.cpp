#include "metrics/fetcher.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <simdjson.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/file.h"

namespace metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

int MillisLeft(SteadyClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// When a fetch gives up: its own limit, or the scrape's deadline when that
// comes first; a time-out then says which of the two it was.
struct Limit {
  SteadyClock::time_point at;
  bool byScrape = false;
  Limit(std::chrono::milliseconds own, const std::optional<SteadyClock::time_point>& scrape)
      : at(SteadyClock::now() + own) {
    if (scrape && *scrape < at) {
      at = *scrape;
      byScrape = true;
    }
  }
  const char* TimedOut() const { return byScrape ? "scrape deadline passed" : "i/o timeout"; }
};

// Reads the whole document a Unix-socket stats server writes before closing.
// Returns the bytes, or an error naming "connect" or "read".
struct UnixFailure {
  bool connecting;
  std::string cause;
};

// Reads the whole document into body (emptied first, its room kept).
std::expected<void, UnixFailure> ReadUnix(const std::string& path, const Limit& limit,
                                          std::string& body) {
  const auto deadline = limit.at;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(UnixFailure{true, "socket path too long"});
  std::memcpy(addr.sun_path, path.data(), path.size());

  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0)
    return std::unexpected(UnixFailure{true, std::string("socket: ") + std::strerror(errno)});
  auto connect = [&] {
    int rc;
    do {
      rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    return rc;
  };
  if (connect() != 0) {
    if (errno != EAGAIN)
      return std::unexpected(UnixFailure{true, std::string("connect: ") + std::strerror(errno)});
    // The server's backlog is full: wait for room the blocking way, the send
    // time-out bounding the wait.
    timeval tv{};
    auto left = std::chrono::milliseconds(MillisLeft(deadline));
    tv.tv_sec = static_cast<time_t>(left.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    if (connect() != 0) {
      if (errno == EAGAIN || errno == EINPROGRESS)
        return std::unexpected(UnixFailure{true, std::string("connect: ") + limit.TimedOut()});
      return std::unexpected(UnixFailure{true, std::string("connect: ") + std::strerror(errno)});
    }
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  }

  // The server writes as soon as it accepts: wait for data, then read until
  // the socket has no more, and wait again; reads go straight into the body.
  body.clear();
  constexpr std::size_t kChunk = 64 * 1024;
  while (true) {
    pollfd p{fd.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(UnixFailure{false, std::string("poll: ") + std::strerror(errno)});
    }
    // The deadline passed, whether anything came or not; only a server that
    // closes without a byte gives the empty answer.
    if (ready == 0)
      return std::unexpected(UnixFailure{false, std::string("read: ") + limit.TimedOut()});
    while (true) {
      const std::size_t have = body.size();
      ssize_t n = 0;
      // Read straight into the body; the spare room after the bytes read is
      // the decoder's padding, so the document is parsed where it lies.
      body.resize_and_overwrite(have + kChunk + simdjson::SIMDJSON_PADDING,
                                [&](char* p, std::size_t) {
                                  n = ::read(fd.Get(), p + have, kChunk);
                                  return have + static_cast<std::size_t>(n > 0 ? n : 0);
                                });
      if (n > 0) {
        if (body.size() > kMaxDocumentBytes)
          return std::unexpected(
              UnixFailure{false, fmt::format("document larger than {} bytes", kMaxDocumentBytes)});
        continue;
      }
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return std::unexpected(UnixFailure{false, std::string("read: ") + std::strerror(errno)});
    }
  }
}

struct HttpResult {
  CURLcode code = CURLE_OK;
  std::string error;
  std::string status;     // "200 OK" of the last response head
  int statusCode = 0;     // its status code
  bool location = false;  // it names a Location
  // The head of the final response arrived (not of a redirect that was
  // followed, nor of a 1xx): only then can the body fail to be read.
  bool headSeen = false;
  bool tooLarge = false;
  std::string body;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::size_t len = size * n;
  if (r->body.size() + len > kMaxDocumentBytes) {
    r->tooLarge = true;
    return 0;
  }
  r->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n'))
      status.remove_suffix(1);
    r->status = std::string(status);
    r->statusCode = 0;
    std::from_chars(status.data(), status.data() + status.size(), r->statusCode);
    r->location = false;
    r->headSeen = false;
    r->body.clear();  // a redirect's body is not the document
  } else if (line.size() >= 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    r->location = true;
  } else if (line == "\r\n" || line == "\n") {
    bool followed = r->statusCode >= 300 && r->statusCode < 400 && r->location;
    r->headSeen = r->statusCode >= 200 && !followed;
  }
  return size * n;
}

// libcurl and what it pulls in (TLS, LDAP, SSH, Kerberos) cost some 25 ms of
// start-up and several MiB of resident memory; most installations read Unix
// sockets only. So it is loaded on the first HTTP fetch, not at start.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  std::string error;  // why it could not be loaded
};

const Curl& LoadCurl() {
  static const Curl curl = [] {
    Curl c;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      c.error = std::string("libcurl cannot be loaded: ") + ::dlerror();
      return c;
    }
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && c.error.empty()) c.error = std::string("libcurl lacks ") + name;
    };
    sym(c.global_init, "curl_global_init");
    sym(c.easy_init, "curl_easy_init");
    sym(c.easy_setopt, "curl_easy_setopt");
    sym(c.easy_perform, "curl_easy_perform");
    sym(c.easy_cleanup, "curl_easy_cleanup");
    sym(c.easy_strerror, "curl_easy_strerror");
    if (c.error.empty()) c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return curl;
}

HttpResult GetHttp(const std::string& url, const Limit& limit) {
  HttpResult r;
  const Curl& curl = LoadCurl();
  if (!curl.error.empty()) {
    r.code = CURLE_FAILED_INIT;
    r.error = curl.error;
    return r;
  }
  r.body.reserve(16384 + simdjson::SIMDJSON_PADDING);
  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> h(curl.easy_init(), curl.easy_cleanup);
  if (!h) {
    r.code = CURLE_FAILED_INIT;
    r.error = "cannot create an HTTP client";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // At least a millisecond: none would mean no limit at all.
  curl.easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(MillisLeft(limit.at))));
  curl.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(h.get(), CURLOPT_WRITEDATA, &r);
  curl.easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(h.get(), CURLOPT_HEADERDATA, &r);
  r.code = curl.easy_perform(h.get());
  if (r.code != CURLE_OK) {
    if (r.code == CURLE_OPERATION_TIMEDOUT && limit.byScrape)
      r.error = limit.TimedOut();
    else if (r.tooLarge)
      r.error = fmt::format("document larger than {} bytes", kMaxDocumentBytes);
    else if (r.code == CURLE_UNSUPPORTED_PROTOCOL && std::strstr(errbuf, "HTTP/0.9") != nullptr)
      r.error =
          "the server answered without an HTTP status line, as a uWSGI stats server started "
          "without "
          "--stats-http does (use the socket's path or enable --stats-http)";
    else
      r.error = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(r.code);
  }
  return r;
}

}  // namespace

MetricsCollector NewMetricsCollector(const SocketMap& domains, const SocketMap& types,
                                     logger::Logger& log, DecodeOptions decode) {
  return MetricsCollector(domains, types, log, decode);
}

utils::Result<> checkSocket(const std::string& path) {
  if (path.find(':') != std::string::npos) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return utils::Fail("socket does not exist: " + path);
    return utils::Fail(
        fmt::format("failed to check socket: stat {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) return utils::Fail("path is not a Unix socket: " + path);
  return {};
}

utils::Result<UWSGIStats> MetricsCollector::collectInstanceMetrics(const std::string& address) {
  return collectInstanceMetrics(address, log_, std::nullopt);
}

utils::Result<UWSGIStats> MetricsCollector::collectInstanceMetrics(
    const std::string& address, logger::Sink& log,
    const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  log.Debugf("Collecting metrics from socket: {}", address);
  // A Unix read lands in this thread's buffer, which keeps its room for the
  // next document, unless one far larger than any real instance's grew it.
  thread_local std::string kept;
  struct Shrink {
    std::string& s;
    ~Shrink() {
      if (s.capacity() > (2u << 20)) s = std::string();
    }
  } shrink{kept};
  std::string httpBody;
  const std::string* bodyOf = &kept;
  std::string target;
  if (address.find(':') == std::string::npos) {
    log.Debug("Using Unix socket connection");
    if (auto ok = checkSocket(address); !ok) return std::unexpected(ok.error());
    auto read = ReadUnix(address, Limit(kUnixTimeout, deadline), kept);
    if (!read) {
      if (read.error().connecting)
        return utils::Fail(
            fmt::format("failed to connect to Unix socket {}: {}", address, read.error().cause));
      return utils::Fail(
          fmt::format("failed to read from socket {}: {}", address, read.error().cause));
    }
    target = address;
  } else {
    target = address.starts_with("http://") ? address : "http://" + address;
    log.Debugf("Using HTTP client to fetch stats from: {}", target);
    HttpResult r = GetHttp(target, Limit(kHTTPTimeout, deadline));
    if (!r.headSeen)
      return utils::Fail(fmt::format("failed to connect to HTTP stats {}: {}", target, r.error));
    log.Debugf("Got HTTP response with status: {}", r.status);
    if (r.code != CURLE_OK)
      return utils::Fail(fmt::format("failed to read HTTP response from {}: {}", target, r.error));
    log.Debugf("Received response body length: {} bytes", r.body.size());
    httpBody = std::move(r.body);
    bodyOf = &httpBody;
  }
  const std::string& body = *bodyOf;
  if (body.empty()) return utils::Fail("received empty response from " + target);
  std::string_view preview(body.data(), std::min(body.size(), kPreviewBytes));
  log.Debugf("Received JSON data: {}", preview);
  auto stats = DecodeStats(body, decode_);
  if (!stats)
    return utils::Fail(fmt::format("failed to parse JSON from {}: {} (received: {})", target,
                                   stats.error().What(), preview));
  log.Debugf("Successfully parsed stats: version={}, workers={}", stats->Version,
              stats->Workers.size());
  return stats;
}

}  // namespace metrics
