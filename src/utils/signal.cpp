#include "utils/signal.h"

#include <csignal>
#include <cstring>

#include "logger/log.h"

namespace utils {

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

SignalWatch HandleSignals(boost::asio::io_context& ioc, std::function<void()> exit) {
  auto watch = std::make_unique<boost::asio::signal_set>(ioc, SIGINT, SIGTERM);
  watch->async_wait(
      [set = watch.get(), exit = std::move(exit)](const boost::system::error_code& ec, int signo) {
        if (ec) return;  // the watch was torn down before any signal came
        // Clearing the set restores the default action; ignoring replaces it.
        boost::system::error_code ignored;
        set->clear(ignored);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        logger::Log().Infof("service received signal: {}", SignalName(signo));
        exit();
      });
  return watch;
}

}  // namespace utils
