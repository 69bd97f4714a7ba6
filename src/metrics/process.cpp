/*
 * Exports this process's CPU time, resident and virtual memory, open and maximum descriptors and
 * start time, plus a constant build gauge labelled with version and revision. The anonymous
 * helpers each read one /proc file and report failure as nullopt or 0. Collect converts raw ticks
 * and pages into seconds and bytes and sends each metric to the sink. It leaves out the
 * stat-derived metrics when /proc/self/stat cannot be parsed, and the limit when getrlimit fails.
 * Clock tick rate, page size and boot time are read once and kept in function statics.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <vector>

#include "utils/file.h"

namespace metrics {
namespace {

using prom::MetricType;

// The fields of /proc/self/stat after the command (which may hold blanks),
// numbered as proc(5) numbers them: utime is 14, starttime 22, rss 24.
struct Stat {
  // Times are in clock ticks, vsize in bytes and rss in pages, as the kernel writes them; Collect
  // converts them.
  double utime = 0, stime = 0, starttime = 0, vsize = 0, rss = 0;
};

std::optional<Stat> ReadStat() {
  auto text = utils::ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The last ')' ends the command, so a command holding blanks or ')' does not shift the fields;
  // the +2 skips the ')' and the blank after it.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3, the state
  for (std::string s; in >> s;) f.push_back(s);
  // f[21] is field 24, rss, the highest one read, so fewer tokens cannot hold every field.
  if (f.size() < 22) return std::nullopt;
  auto at = [&](int field) { return std::stod(f[static_cast<std::size_t>(field - 3)]); };
  return Stat{at(14), at(15), at(22), at(23), at(24)};
}

double BootTime() {
  auto text = utils::ReadFile("/proc/stat");
  if (!text) return 0;
  auto pos = text->find("\nbtime ");
  return pos == std::string::npos ? 0 : std::stod(text->substr(pos + 7));
}

double OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = -1;  // the directory's own descriptor
  // Names starting with '.' are the "." and ".." entries; every other entry is one descriptor, the
  // one opendir holds among them.
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

ProcessCollector::ProcessCollector(std::string version, std::string revision)
    : version_(std::move(version)),
      revision_(std::move(revision)),
      build_(prom::NewDesc("velkor_build_info", "velkor's version and source revision, always 1.",
                           {"version", "revision"})),
      cpu_(prom::NewDesc("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", {})),
      rss_(prom::NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {})),
      vsz_(prom::NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {})),
      fds_(prom::NewDesc("process_open_fds", "Number of open file descriptors.", {})),
      maxFds_(prom::NewDesc("process_max_fds", "Maximum number of open file descriptors.", {})),
      start_(prom::NewDesc("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.", {})) {}

void ProcessCollector::Describe(prom::DescSink& sink) {
  for (const auto& d : {build_, cpu_, rss_, vsz_, fds_, maxFds_, start_}) sink.Send(d);
}

void ProcessCollector::Collect(prom::MetricSink& sink) {
  sink.Send(prom::MustNewConstMetric(build_, MetricType::Gauge, 1, {version_, revision_}));
  // Read once per process; the tick rate turns utime, stime and starttime into seconds.
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (auto st = ReadStat()) {
    // For example 250 user and 50 system ticks at 100 ticks per second give 3 seconds.
    sink.Send(
        prom::MustNewConstMetric(cpu_, MetricType::Counter, (st->utime + st->stime) / ticks, {}));
    // rss counts pages: 1000 pages of 4096 bytes give 4,096,000 bytes.
    sink.Send(prom::MustNewConstMetric(rss_, MetricType::Gauge, st->rss * page, {}));
    sink.Send(prom::MustNewConstMetric(vsz_, MetricType::Gauge, st->vsize, {}));
    // starttime counts ticks since boot, so btime 1000 and starttime 12345 at 100 ticks per second
    // give 1123.45; the boot time read on the first successful stat is kept, 0 included.
    static const double boot = BootTime();
    sink.Send(
        prom::MustNewConstMetric(start_, MetricType::Gauge, boot + st->starttime / ticks, {}));
  }
  sink.Send(prom::MustNewConstMetric(fds_, MetricType::Gauge, OpenFds(), {}));
  rlimit lim{};
  // The soft limit is reported; nothing is sent when getrlimit fails.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    sink.Send(prom::MustNewConstMetric(maxFds_, MetricType::Gauge,
                                       static_cast<double>(lim.rlim_cur), {}));
}

}  // namespace metrics
