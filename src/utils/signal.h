#pragma once
#include <functional>

namespace utils {

// Blocks until the first SIGINT or SIGTERM, logs it and calls exit once.
// Later signals are ignored: once the watch stops receiving, nothing is
// delivered anywhere and the default action no longer applies.
void HandleSignals(const std::function<void()>& exit);

// "interrupt", "terminated", or the system's description.
const char* SignalName(int signo);

}  // namespace utils
