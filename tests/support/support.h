#pragma once
// What the integration tests share: temp directories, child processes, a
// plain HTTP client, free loopback ports and real uWSGI instances.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Why the machine's own exporter configuration (/etc/varn-exporter) cannot
// be hidden from the processes the tests start, or nothing when it is absent
// or can be hidden. When it cannot, every test of the program is skipped
// with this reason.
std::optional<std::string> MachineConfigCannotBeHidden();

// A child process with its standard output and error in files. It runs in a
// private mount namespace in which /etc/varn-exporter is empty, so that an
// exporter finds only the test's own configuration. The destructor kills it
// (by its own PID) if it is still running.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& cwd, const std::string& outFile,
          const std::string& errFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const;
  // The exit status, -signal for a kill, or nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

int FreePort();

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
};
// One request over a fresh connection; empty status 0 when it failed.
Response Http(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
inline Response Get(int port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return Http(port, "GET", target, headers);
}
// Sends raw bytes and returns everything read until the server closes.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s);

// A real uWSGI with a tiny WSGI app ("/boom" raises, "/slow?N" sleeps N
// seconds, "/cache/KEY" looks KEY up in the cache "c" and stores it when
// missing: start with --cache2 name=c,...; "/page/NAME" adds 1 to the metric
// myapp.views.NAME.hits and "/depth?N" sets myapp.queue.depth to N: start
// with --enable-metrics and their --metric), its stats server on a
// Unix socket or, with statsHttp, on a loopback port with --stats-http.
class Uwsgi {
 public:
  struct Options {
    int processes = 2;
    int threads = 1;
    bool statsHttp = false;
    bool statsTcpPlain = false;               // --stats on a port without --stats-http
    std::vector<std::string> extraArgs = {};  // after the others, so they win
  };
  Uwsgi(const std::string& dir, const std::string& name, Options o);
  Uwsgi(const std::string& dir, const std::string& name) : Uwsgi(dir, name, Options{}) {}
  ~Uwsgi();

  // The address the exporter is configured with.
  const std::string& statsAddress() const { return statsAddress_; }
  int appPort() const { return appPort_; }
  void Request(const std::string& path, int times = 1) const;
  void Stop();

 private:
  std::string statsAddress_;
  int appPort_ = 0;
  std::optional<Process> proc_;
};

// A stats server that accepts on a Unix socket and never answers, or with
// drip, answers one byte a second and never ends.
class SilentUnixServer {
 public:
  SilentUnixServer(const std::string& dir, const std::string& path, bool drip = false);

 private:
  Process proc_;
};

// A stats server that answers every connection with the same bytes, the
// content of a file (a captured document, or with http a whole captured
// HTTP response): for tests that compare answers, which a live uWSGI would
// change between two reads. Its address is a Unix socket in dir named
// name.sock, or with http a loopback host:port.
class FixedStatsServer {
 public:
  FixedStatsServer(const std::string& dir, const std::string& name, const std::string& file,
                   bool http = false);
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::optional<Process> proc_;
};

// A connected loopback socket, or -1.
int Connect(int port);
// Sends all of bytes on fd (a test failure when it cannot).
void SendAll(int fd, const std::string& bytes);
// True when the peer has closed fd (or reset it) within the time given;
// whatever arrives before is read and dropped.
bool ClosedWithin(int fd, std::chrono::milliseconds limit);
// How long f took.
std::chrono::milliseconds Took(const std::function<void()>& f);

// The resident memory of a process, in KiB (-1 when it cannot be read).
long RssKiB(pid_t pid);

// Reads the whole stats document the way a plain client does.
std::string ReadUnixSocket(const std::string& path);

// Parses a text exposition into series -> value.
std::map<std::string, double> Series(const std::string& text);

// Runs promtool check metrics on the text. It exits 3 on lint findings; the
// only one tolerated is the "_total" suffix on the five fixed counter names.
void ExpectPromtoolAccepts(const TempDir& dir, const std::string& text);

std::string BinaryPath();
std::string FixturePath(const std::string& name);

}  // namespace support
