#pragma once
#include <functional>

namespace utils {

// Subscribes to SIGINT and SIGTERM; until then they keep their default
// action. Idempotent. Done before serving starts, so that a signal sent once
// the server says it runs is never met by the default action.
void SubscribeSignals();

// Subscribes if that is not done yet, then blocks until the first SIGINT or
// SIGTERM, logs it and calls exit once.
// Later signals are ignored: once the watch stops receiving, nothing is
// delivered anywhere and the default action no longer applies.
void HandleSignals(const std::function<void()>& exit);

// "interrupt", "terminated", or the system's description.
const char* SignalName(int signo);

}  // namespace utils
