#pragma once
#include <string>

#include "exporter/config.h"
#include "utils/error.h"

namespace exporter {

// The whole life of the process after the start-up steps: set up, serve until
// a signal or the end of serving, stop, and return the serving error if any.
// args is what parse reads.
[[nodiscard]] utils::Result<> Run(const std::string& name, const std::string& version,
                                  CommandLine args);

}  // namespace exporter
