/*
 * Support code for the integration tests: temporary directories and files, child processes, a
 * small loopback HTTP client, fake stats servers, real uWSGI instances, and parsing of the metrics
 * text. Process forks each child into its own process group, with standard input from /dev/null
 * and its output in files. When /etc/varn-exporter exists, the child also gets a private mount
 * namespace that covers that directory with an empty tmpfs. A global test environment checks once,
 * in a throwaway child, whether that hiding works, and skips every test if it does not. Http
 * writes a request with Connection: close and reads through RawExchange until the peer closes,
 * then parses the answer. Waiting helpers poll through WaitFor every 20 ms.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VELKOR_BINARY
#error "VELKOR_BINARY must name the built exporter"
#endif

namespace support {

// mkdtemp replaces the XXXXXX in tmpl in place and creates the directory with mode 0700; a failure
// throws, so a TempDir never holds an empty path.
TempDir::TempDir() {
  char tmpl[] = "/tmp/velkor-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps the destructor from throwing, for example when the directory is
// already gone.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// A file that cannot be opened reads as an empty string. Exporter::Stdout() == "" and the stderr
// checks rely on this when the child wrote nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat counts a dangling symlink as present; callers use this for socket files and directories
// alike.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The directory that holds the machine's own configuration: the first place
// of the exporter's socket search list. Every child of a test sees it empty,
// so that only the test's own files (relative to its working directory)
// are found, whatever the machine has installed.
constexpr const char* kMachineConfigDir = "/etc/varn-exporter";

// Only a directory counts; anything else at that path is treated as absent, and nothing is hidden.
bool MachineConfigDirExists() {
  struct stat st {};
  return ::stat(kMachineConfigDir, &st) == 0 && S_ISDIR(st.st_mode);
}

// What the child writes to become the only user of a new user namespace
// (needed when the tests do not run as root), made before the fork.
struct UserNamespaceMaps {
  // Each map line is "inside outside count": the caller's own id maps to itself, for one id, for
  // example uid 1000 gives "1000 1000 1\n". The strings are built before fork, so the child only
  // has to make system calls.
  std::string uid, gid;
  UserNamespaceMaps()
      : uid(std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n"),
        gid(std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n") {}
};

// The whole text goes in one write, and only a full write counts as success; a short write returns
// false.
bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a forked child (so only system calls): a private mount namespace in
// which an empty, read-only tmpfs covers the machine's configuration
// directory. Returns the errno of the step that failed, 0 on success.
int HideMachineConfig(const UserNamespaceMaps& maps) {
  // As root, a new mount namespace is enough. Otherwise a new user namespace is created with it,
  // which gives the capabilities needed to mount inside it.
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    // The kernel requires setgroups to be "deny" before an unprivileged process may write gid_map.
    // A failed write that left errno at 0 is reported as EPERM, so failure never returns 0.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", maps.uid) ||
        !WriteProcFile("/proc/self/gid_map", maps.gid))
      return errno != 0 ? errno : EPERM;
  }
  // Marking every mount private and recursive keeps the tmpfs below from propagating back into the
  // parent's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The tmpfs is read-only and 4k in size, so the exporter finds the directory empty and cannot
  // write into it.
  if (::mount("velkor-test", kMachineConfigDir, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
              "size=4k,mode=0755") != 0)
    return errno;
  return 0;
}

}  // namespace

// The result is computed once and cached in a function-local static, so the probe child is forked
// at most once per test program. nullopt means either that the directory does not exist or that
// hiding worked.
std::optional<std::string> MachineConfigCannotBeHidden() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (!MachineConfigDirExists()) return std::nullopt;
    UserNamespaceMaps maps;
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    // The probe child only builds the namespaces, which vanish when it exits. _exit skips the
    // parent's atexit handlers and stream flushes in the copy.
    if (pid == 0) ::_exit(HideMachineConfig(maps) == 0 ? 0 : 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A nonzero exit, or death by a signal, turns into the reason string.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
    return std::string(kMachineConfigDir) +
           " exists on this machine and the exporters these tests start would read its "
           "velkor.yaml instead of the test's own; hiding it needs a private mount namespace "
           "(run as root, or allow unprivileged user namespaces)";
  }();
  return why;
}

namespace {

// Skips every test of the program, with the reason, when the machine's
// configuration is there and cannot be hidden: never a wrong result.
class MachineConfigHidden : public ::testing::Environment {
 public:
  // GTEST_SKIP in a global environment's SetUp skips every test of the program and shows the
  // reason.
  void SetUp() override {
    if (auto why = MachineConfigCannotBeHidden()) GTEST_SKIP() << *why;
  }
};

// Registered during static initialisation, before main runs the tests; googletest takes ownership
// of the environment.
[[maybe_unused]] const auto* const kMachineConfigHidden =
    ::testing::AddGlobalTestEnvironment(new MachineConfigHidden);

}  // namespace

Process::Process(std::vector<std::string> argv, const std::string& cwd, const std::string& outFile,
                 const std::string& errFile) {
  // Hiding is needed only when the directory exists. If it exists and cannot be hidden, the global
  // environment has already skipped the tests. The maps are built here, before fork.
  const bool hide = MachineConfigDirExists() && !MachineConfigCannotBeHidden();
  const UserNamespaceMaps maps;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Exit codes 126 (hiding failed) and 127 (chdir or exec failed) are what Wait reports when the
    // child never reached the program.
    if (hide && HideMachineConfig(maps) != 0) ::_exit(126);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Standard input is /dev/null and both output files are truncated, so each run's Stdout and
    // Stderr hold only that run.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // argv was taken by value, and after fork the child has its own copy, so pointers from data()
    // stay valid through execvp.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

// A child still running when the Process is destroyed is killed with SIGKILL and reaped for up to
// 5s, so none outlives its test.
Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
}

void Process::Signal(int signo) const { ::kill(pid_, signo); }

// waitpid with WNOHANG reaps without blocking. A normal exit stores the exit code, and a signal
// death stores the negated signal number, for example -9 for SIGKILL. Once status_ is set, the pid
// is never waited on again. A waitpid error (r == -1) also reads as not running.
bool Process::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return r == 0;
}

// The result is empty if the child is still running when the timeout ends.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  WaitFor([this] { return !Running(); }, timeout);
  return status_;
}

// The predicate is checked once more after the deadline, so a zero timeout still evaluates it
// once. It returns true as soon as the predicate holds, checking about every 20 ms.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back. The
// socket is closed before returning, so the port is free but not reserved for the caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns -1 when the connection is refused, for example when nothing listens yet.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The ASSERT returns
// only from SendAll, not from the calling test.
void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Returns true when recv reports end of stream or an error within the limit. Data that arrives is
// read and discarded, and the wait continues.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    // poll waits at least 1 ms, so a remaining time that rounds to 0 does not spin. A timeout or
    // an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::chrono::milliseconds Took(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0);
}

namespace {

// Reads until the peer closes, an error occurs, or no data arrives in the time left, and returns
// what arrived so far.
std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Sends every byte, stopping early only if send fails, then reads until close or timeout. A failed
// connect gives an empty string, which callers read as no answer.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string out = ReadAll(fd, timeout);
  ::close(fd);
  return out;
}

// Header names are lowercased, a repeated header keeps its last value, and leading spaces of
// values are dropped. The body is the raw bytes after the blank line. When no blank line arrives,
// only raw is filled in.
Response Http(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers) {
  // Connection: close makes the server end the connection after its answer, so ReadAll returns at
  // end of stream instead of waiting the full 30s.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  Response r;
  r.raw = RawExchange(port, req, 30s);
  auto headEnd = r.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::istringstream head(r.raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // The three digits start at offset 9 of "HTTP/1.1 200 OK", so atoi reads 200 there; at least 12
  // characters means the digits are present.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    r.headers[k] = v;
  }
  r.body = r.raw.substr(headEnd + 4);
  return r;
}

// A python3 child binds the Unix socket, accepts every connection and never reads or answers. The
// accepted sockets stay in a list, so they stay open. With drip, each connection gets one "{" per
// second in its own thread. The constructor returns once the socket file exists.
SilentUnixServer::SilentUnixServer(const std::string& dir, const std::string& path, bool drip)
    : proc_({"python3", "-c",
             "import socket, threading, time\n"
             "def drip(c):\n"
             "  try:\n"
             "    while True:\n"
             "      c.send(b'{'); time.sleep(1)\n"
             "  except OSError: pass\n"
             "s=socket.socket(socket.AF_UNIX)\ns.bind('" +
                 path + "')\ns.listen(8)\nc=[]\nwhile True:\n  c.append(s.accept())\n" +
                 (drip ? "  threading.Thread(target=drip, args=(c[-1][0],), daemon=True).start()\n"
                       : "")},
            dir, path + ".out", path + ".err") {
  if (!WaitFor([&] { return Exists(path); }))
    throw std::runtime_error("silent server did not start");
}

// A python3 child sends the whole content of file to each connection and then closes it. Over TCP
// it uses a free loopback port and first reads the request head. Otherwise it uses the Unix socket
// dir/name.sock.
FixedStatsServer::FixedStatsServer(const std::string& dir, const std::string& name,
                                   const std::string& file, bool http) {
  int port = http ? FreePort() : 0;
  address_ = http ? "127.0.0.1:" + std::to_string(port) : dir + "/" + name + ".sock";
  // Over HTTP the request head is read before the answer, as a server does.
  proc_.emplace(
      std::vector<std::string>{"python3", "-c",
                               "import socket, sys\n"
                               "data = open(sys.argv[1], 'rb').read()\n"
                               "http = sys.argv[2] != '0'\n"
                               "s = socket.socket(socket.AF_INET if http else socket.AF_UNIX)\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('127.0.0.1', int(sys.argv[2])) if http else sys.argv[3])\n"
                               "s.listen(64)\n"
                               "while True:\n"
                               "  c, _ = s.accept()\n"
                               "  try:\n"
                               "    head = b''\n"
                               "    while http and b'\\r\\n\\r\\n' not in head:\n"
                               "      more = c.recv(4096)\n"
                               "      if not more: break\n"
                               "      head += more\n"
                               "    c.sendall(data)\n"
                               "  except OSError: pass\n"
                               "  c.close()\n",
                               file, std::to_string(port), address_},
      dir, dir + "/" + name + ".out", dir + "/" + name + ".err");
  // An early exit ends the wait at once, and the check below turns it into an error that quotes
  // the child's stderr.
  bool ready = WaitFor([&] {
    if (!proc_->Running()) return true;
    // Over HTTP, readiness is a real exchange that gets the file's bytes back; over Unix, it is
    // the socket file appearing.
    return http ? !RawExchange(port, "GET / HTTP/1.1\r\n\r\n", 1s).empty() : Exists(address_);
  });
  if (!ready || !proc_->Running())
    throw std::runtime_error("stats server " + name +
                             " did not start: " + ReadFile(dir + "/" + name + ".err"));
}

// Reads until the server closes or 5s pass, and returns an empty string if the connect fails.
std::string ReadUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string out = ReadAll(fd, 5s);
  ::close(fd);
  return out;
}

// Writes a small WSGI app: /boom raises, /slow sleeps for the query's seconds (default 1), /cache/
// fills a cache, and /page/ and /depth set uWSGI metrics. It then starts uWSGI with a master, the
// app on a free HTTP port, and stats on a Unix socket or on TCP, either plain or HTTP. The
// constructor throws with the uWSGI log if both are not answering within 20s.
Uwsgi::Uwsgi(const std::string& dir, const std::string& name, Options o) {
  const std::string app = dir + "/" + name + "-app.py";
  WriteFile(app,
            "import time\n"
            "def application(environ, start_response):\n"
            "    path = environ.get('PATH_INFO', '')\n"
            "    if path == '/boom':\n"
            "        raise RuntimeError('boom')\n"
            "    if path == '/slow':\n"
            "        time.sleep(float(environ.get('QUERY_STRING') or '1'))\n"
            "    if path.startswith('/cache/'):\n"
            "        import uwsgi\n"
            "        if uwsgi.cache_get(path, 'c') is None:\n"
            "            uwsgi.cache_set(path, b'x', 0, 'c')\n"
            "    if path.startswith('/page/'):\n"
            "        import uwsgi\n"
            "        uwsgi.metric_inc('myapp.views.' + path[6:] + '.hits')\n"
            "    if path == '/depth':\n"
            "        import uwsgi\n"
            "        uwsgi.metric_set('myapp.queue.depth', int(environ.get('QUERY_STRING')))\n"
            "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
            "    return [b'ok']\n");
  appPort_ = FreePort();
  std::vector<std::string> argv = {"uwsgi",
                                   "--plugin",
                                   "python3",
                                   "--master",
                                   "--die-on-term",
                                   "--processes",
                                   std::to_string(o.processes),
                                   "--threads",
                                   std::to_string(o.threads),
                                   "--http-socket",
                                   "127.0.0.1:" + std::to_string(appPort_),
                                   "--wsgi-file",
                                   app,
                                   "--listen",
                                   "64"};
  // A statsPort of 0 means the stats are on a Unix socket, and readiness checks the socket file
  // instead.
  int statsPort = 0;
  if (o.statsHttp || o.statsTcpPlain) {
    statsPort = FreePort();
    statsAddress_ = "127.0.0.1:" + std::to_string(statsPort);
    argv.insert(argv.end(), {"--stats", statsAddress_});
    if (o.statsHttp) argv.push_back("--stats-http");
  } else {
    statsAddress_ = dir + "/" + name + "-stats.sock";
    argv.insert(argv.end(), {"--stats", statsAddress_});
  }
  argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());
  proc_.emplace(argv, dir, dir + "/" + name + "-uwsgi.out", dir + "/" + name + "-uwsgi.log");
  bool ready = WaitFor(
      [&] {
        // HTTP stats answer the Get with a status. Plain TCP stats send their data on connect
        // without a request, so an exchange with no bytes gets a non-empty answer. The app Get
        // also counts as one request to uWSGI.
        bool stats = statsPort != 0 ? (Get(statsPort, "/").status != 0 ||
                                       !RawExchange(statsPort, "", 200ms).empty())
                                    : Exists(statsAddress_);
        return stats && Get(appPort_, "/").status == 200;
      },
      20s);
  if (!ready)
    throw std::runtime_error("uWSGI " + name +
                             " did not start: " + ReadFile(dir + "/" + name + "-uwsgi.log"));
}

Uwsgi::~Uwsgi() { Stop(); }

// The requests are sequential; each waits for its answer or the Http timeout.
void Uwsgi::Request(const std::string& path, int times) const {
  for (int i = 0; i < times; ++i) Http(appPort_, "GET", path);
}

// SIGINT first, then SIGKILL if the instance has not exited within 10s, then a reap of up to 5s.
// Once stopped, Running is false, so a later call, such as the destructor's after an explicit
// Stop, does nothing.
void Uwsgi::Stop() {
  if (proc_ && proc_->Running()) {
    proc_->Signal(SIGINT);
    if (!proc_->Wait(10s)) proc_->Signal(SIGKILL);
    proc_->Wait(5s);
  }
}

// Each sample line splits at its last space into the series (name with labels) and its value. For
// example, uwsgi_up{domain="b"} 1 gives the key uwsgi_up{domain="b"} and the value 1. Comment and
// blank lines are skipped, and a repeated series keeps its last value.
std::map<std::string, double> Series(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

void ExpectPromtoolAccepts(const TempDir& dir, const std::string& text) {
  WriteFile(dir / "scrape.txt", text);
  // The text goes to promtool on standard input through the shell, with its output and errors
  // captured in one file.
  int rc = std::system(
      ("promtool check metrics < " + dir / "scrape.txt" + " > " + dir / "promtool.out 2>&1")
          .c_str());
  // std::system returns a wait status; WEXITSTATUS takes the exit code from it.
  int status = WEXITSTATUS(rc);
  std::string out = ReadFile(dir / "promtool.out");
  // Exit status 3 is accepted only when every line of the output is the counter _total suffix
  // message, which the loop below checks.
  ASSERT_TRUE(status == 0 || status == 3) << out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    EXPECT_NE(line.find("counter metrics should have \"_total\" suffix"), std::string::npos)
        << line;
  }
}

// Reads the VmRSS value, in kB, from /proc/PID/status. It gives -1 when the line is missing, for
// example when the process is gone and ReadFile returns an empty string.
long RssKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// VELKOR_BINARY is a compile-time definition; the #error above stops the build without it.
std::string BinaryPath() { return VELKOR_BINARY; }
std::string FixturePath(const std::string& name) {
  return std::string(VELKOR_FIXTURES) + "/" + name;
}

}  // namespace support
