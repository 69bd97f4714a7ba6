#pragma once
// The exposition handler: gathers a registry and answers in the format and
// compression the request's headers ask for. Knows nothing of the transport.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/registry.h"

namespace prom {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Built afresh per request; keeps nothing between requests.
Answer ServeMetrics(Registry& registry, std::string_view accept, std::string_view acceptEncoding,
                    const Scrape& scrape = {});

}  // namespace prom
