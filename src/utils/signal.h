#pragma once
// The watch for SIGINT and SIGTERM, on the server's io_context.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>

namespace utils {

// Owns the subscription; destroy it before the io_context it runs on.
using SignalWatch = std::unique_ptr<boost::asio::signal_set>;

// Subscribes to SIGINT and SIGTERM at once (until then they keep their
// default action). On the first one it logs "service received signal: %v"
// and calls exit, once; from then on both signals are ignored, so nothing is
// delivered into a subscription nobody reads. The handler runs on ioc.
[[nodiscard]] SignalWatch HandleSignals(boost::asio::io_context& ioc, std::function<void()> exit);

// "interrupt", "terminated", or the system's description.
const char* SignalName(int signo);

}  // namespace utils
