#include "utils/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace utils {
namespace {

int g_pipe[2] = {-1, -1};

// Async-signal-safe: only a write to the pipe. A full pipe means a signal is
// already waiting, which is all the watcher needs.
void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return ::strsignal(signo);
  }
}

}  // namespace utils

// The log call lives with the logger; the watcher reports through it.
#include "logger/log.h"

namespace utils {

void SubscribeSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The read end blocks; the write end never does.
    ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void HandleSignals(const std::function<void()>& exit) {
  SubscribeSignals();
  if (g_pipe[0] < 0) return;

  unsigned char b = 0;
  ssize_t n;
  do {
    n = ::read(g_pipe[0], &b, 1);
  } while (n < 0 && errno == EINTR);

  // Stop the subscription before anything else: later signals are ignored
  // rather than queued into a pipe nobody reads.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, nullptr);
  ::sigaction(SIGTERM, &ign, nullptr);

  if (n == 1) logger::Log().Infof("service received signal: {}", SignalName(b));
  exit();
}

}  // namespace utils
