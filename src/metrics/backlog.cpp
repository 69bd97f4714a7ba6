/*
 * Reads listen-queue figures from the kernel through NETLINK_SOCK_DIAG dumps. Dump sends one
 * request and feeds each reply message to a callback. UnixListeners and TcpListeners ask only for
 * listening sockets and record a name or an address and port with its queue pair.
 * Listeners::Backlogs runs each kind of dump at most once per object, then matches the requested
 * socket names against the results; ListenBacklogs uses a fresh object on every call.
 */
#include "metrics/backlog.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

#include "utils/file.h"

namespace metrics {
namespace {

constexpr int kListen = 10;  // TCP_LISTEN in the kernel's socket states

// Sends one dump request and hands every answer's payload to each.
template <class Request>
utils::Result<> Dump(const Request& body, const std::function<void(const nlmsghdr&)>& each) {
  utils::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return utils::Fail(fmt::format("netlink socket: {}", std::strerror(errno)));
  struct {
    nlmsghdr nlh;
    Request r;
  } req{};
  // The length covers header and body together; NLM_F_DUMP asks for every matching socket rather
  // than one.
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r = body;
  if (::send(fd.Get(), &req, sizeof req, 0) < 0)
    return utils::Fail(fmt::format("netlink send: {}", std::strerror(errno)));
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(fmt::format("netlink recv: {}", std::strerror(errno)));
    if (n == 0) return {};
    int len = static_cast<int>(n);
    // One recv may hold several messages; NLMSG_OK and NLMSG_NEXT walk them while the remaining
    // length still holds a whole one.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The netlink error field holds a negated errno, hence the minus.
        return utils::Fail(fmt::format("netlink: {}", std::strerror(-e->error)));
      }
      each(*h);
    }
  }
}

void UnixListeners(std::map<std::string, Backlog>& out, std::string& error) {
  unix_diag_req r{};
  r.sdiag_family = AF_UNIX;
  r.udiag_states = 1U << kListen;
  r.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
  auto ok = Dump(r, [&](const nlmsghdr& h) {
    const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(&h));
    // Attributes follow the fixed message, so their length is the message length less the header
    // and the unix_diag_msg.
    int len = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof *m));
    std::string name;
    std::optional<Backlog> q;
    for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == UNIX_DIAG_NAME) {
        name.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        // Example: an abstract name "\0uwsgi" becomes "@uwsgi", and a path "/run/app.sock\0" loses
        // its trailing NUL.
        if (!name.empty() && name[0] == '\0')
          name[0] = '@';  // abstract, as uWSGI writes it
        else
          name.erase(name.find_last_not_of('\0') + 1);  // a path may come with its terminator
      } else if (a->rta_type == UNIX_DIAG_RQLEN) {
        const auto* rq = static_cast<const unix_diag_rqlen*>(RTA_DATA(a));
        q = Backlog{static_cast<double>(rq->udiag_rqueue), static_cast<double>(rq->udiag_wqueue)};
      }
    }
    // Sockets lacking a name or a queue report are skipped; a later socket with the same name
    // overwrites an earlier one.
    if (!name.empty() && q) out[name] = *q;
  });
  if (!ok) error = ok.error().What();
}

void TcpListeners(int family, std::vector<TcpListener>& out, std::string& error) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<std::uint8_t>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = 1U << kListen;
  auto ok = Dump(r, [&](const nlmsghdr& h) {
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(m->idiag_family, m->id.idiag_src, text, sizeof text);
    out.push_back({text,
                   ntohs(m->id.idiag_sport),
                   {static_cast<double>(m->idiag_rqueue), static_cast<double>(m->idiag_wqueue)}});
  });
  if (!ok) error = ok.error().What();
}

bool Wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

bool Loopback(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A socket name's host matches a listener's address: a wildcard only a
// wildcard, localhost either loopback address, else the same address.
bool Matches(const std::string& host, const std::string& listener) {
  if (Wildcard(host)) return Wildcard(listener);
  if (host == "localhost") return listener == "127.0.0.1" || listener == "::1";
  return listener == host;
}

}  // namespace

bool LocalStatsAddress(const std::string& address) {
  std::string_view rest = address;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return address.find(':') == std::string::npos;
  std::string host(rest.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return Loopback(host);
}

utils::Result<std::map<std::string, Backlog>> Listeners::Backlogs(
    const std::vector<std::string>& names) {
  bool wantUnix = false, wantTcp = false;
  // A name without a colon is a Unix socket path; any other name is host:port.
  for (const auto& n : names) (n.find(':') == std::string::npos ? wantUnix : wantTcp) = true;
  // call_once limits each dump to one per object, so later calls reuse its results and errors.
  if (wantUnix) std::call_once(unixOnce_, [this] { UnixListeners(unix_, unixError_); });
  if (wantTcp)
    std::call_once(tcpOnce_, [this] {
      // Both families append to the same vector and error string, so an IPv6 failure replaces an
      // IPv4 one.
      TcpListeners(AF_INET, tcp_, tcpError_);
      TcpListeners(AF_INET6, tcp_, tcpError_);
    });
  std::map<std::string, Backlog> out;
  for (const auto& n : names) {
    // The last colon splits off the port, so "[::1]:3031" gives host "::1" once the brackets are
    // removed.
    auto colon = n.rfind(':');
    if (colon == std::string::npos) {
      if (auto it = unix_.find(n); it != unix_.end()) out[n] = it->second;
      continue;
    }
    std::string host = n.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    int port = -1;
    // A port that does not parse stays -1, which matches no listener.
    std::from_chars(n.data() + colon + 1, n.data() + n.size(), port);
    for (const auto& l : tcp_)
      if (l.port == port && Matches(host, l.address)) {
        out[n] = l.backlog;
        break;
      }
  }
  if (out.empty()) {
    // An error is returned only when nothing was found; the Unix error is preferred when Unix
    // names were requested.
    const std::string& error = wantUnix && !unixError_.empty() ? unixError_ : tcpError_;
    if ((wantUnix || wantTcp) && !error.empty()) return utils::Fail(error);
  }
  return out;
}

utils::Result<std::map<std::string, Backlog>> ListenBacklogs(
    const std::vector<std::string>& names) {
  Listeners snapshot;
  return snapshot.Backlogs(names);
}

}  // namespace metrics
