#pragma once
// A registry of collectors and the gathering of what they yield into sorted
// metric families.
//
// Thread safety: Register and Gather may be called from any thread; gatherings
// may run concurrently and call the collectors concurrently.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "prom/metric.h"

namespace prom {

struct Gathered {
  std::vector<Family> families;      // ascending by name, none empty
  std::vector<utils::Error> errors;  // inconsistencies found while gathering
};

// One error's own text, or "%d error(s) occurred:" with a "\n* %s" line each.
std::string ErrorsText(const std::vector<utils::Error>& errors);

class Registry {
 public:
  // A collector that describes nothing is accepted unchecked; otherwise its
  // descriptors must be valid and not already registered.
  [[nodiscard]] utils::Result<> Register(std::shared_ptr<Collector> c);
  Gathered Gather(const Scrape& scrape = {});

 private:
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> descIds_;
};

// Sorts families by name, drops empty ones, and orders the series of each by
// label count, then by label values in label-name order.
void NormalizeFamilies(std::vector<Family>& families);

}  // namespace prom
