#pragma once
#include <cstddef>
#include <string>

#include "logger/log.h"

namespace metrics {

// The collection's own logger: standard error, plain text with time, debug.
logger::Logger& CollectionLog();

// Start-up step: loads the socket configuration from the first usable file of
// the search list (ending the process with status 1 when there is none) and
// registers the one UwsgiCollector in the process-wide collector Registry.
void StartUp();

// After set-up, before serving, when extended_metrics is on: the operator
// signals join every collection, and the exporter's own process metrics and
// build are registered beside the collector.
void EnableExtendedMetrics(const std::string& version);

// After set-up, before serving: how many domains a collection reads at once.
void SetFetchConcurrency(std::size_t n);

}  // namespace metrics
