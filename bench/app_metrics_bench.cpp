// A scrape of one instance whose metrics subsystem holds 500 metrics of the
// application's own, with app_metrics on and off: the same document read over
// a Unix socket, decoded, collected and encoded as text.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/log.h"
#include "metrics/collector.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

// The 4-worker capture with 500 more metrics of the application's own under
// "metrics", each as uWSGI writes it.
std::string Document() {
  std::ifstream f(std::string(VELKOR_FIXTURES) + "/unix-4w-app-metrics.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string doc = ss.str();
  std::string extra;
  for (int i = 0; i < 500; ++i)
    extra += "\t\t\"myapp.part" + std::to_string(i % 10) + ".views.page" + std::to_string(i) +
             ".hits\":{\"type\":0,\"oid\":\"\",\"value\":" + std::to_string(i * 7) + "},\n";
  auto at = doc.find("\"metrics\":\t{");
  doc.insert(doc.find('\n', at) + 1, extra);
  return doc;
}

// Serves the document to every connection until destroyed.
class Server {
 public:
  explicit Server(std::string doc) : doc_(std::move(doc)) {
    char tmpl[] = "/tmp/velkor-app-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/stats.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        for (std::size_t done = 0; done < doc_.size();) {
          ssize_t n = ::send(c, doc_.data() + done, doc_.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string doc_, dir_, path_;
  int fd_ = -1;
  std::thread thread_;
};

void BM_Scrape(benchmark::State& state) {
  static logger::Logger quiet;
  quiet.SetLevel(logger::Level::Error);
  Server server(Document());
  metrics::Config cfg;
  cfg.Sockets = {{"app", server.path()}};
  metrics::CollectorOptions o;
  o.appMetrics = state.range(0) != 0;
  auto c = metrics::NewUwsgiCollector(quiet, cfg, o);
  prom::Registry reg;
  (void)reg.Register(c);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = prom::ServeMetrics(reg, "", "");
    bytes = a.body.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetLabel(o.appMetrics ? "app_metrics on" : "app_metrics off");
}
BENCHMARK(BM_Scrape)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
