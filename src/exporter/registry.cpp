/*
 * Holds the process-wide Registry and TargetSource in two file-local shared pointers and
 * implements the Registry's locked list of sources. Register appends under an exclusive lock.
 * Collect takes a copy of the list from GetMetrics under a shared lock, then calls each source
 * with no lock held. InitRegistry has to run before Register or RegisterPrometheus, since both
 * reach the Registry through that pointer.
 */
#include "exporter/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace exporter {
namespace {

std::shared_ptr<Registry> g_registry;
std::shared_ptr<TargetSource> g_targets;

}  // namespace

void Registry::Register(std::shared_ptr<Metric> m) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(m));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(prom::MetricSink& sink) {
  // Iterating the returned copy lets sources register while a gathering is running.
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void InitRegistry() { g_registry = NewRegistry(); }

std::shared_ptr<Registry> DefaultRegistry() { return g_registry; }

void RegisterTargets(std::shared_ptr<TargetSource> t) { g_targets = std::move(t); }

std::shared_ptr<TargetSource> DefaultTargets() { return g_targets; }

void Register(std::initializer_list<std::shared_ptr<Metric>> metrics) {
  for (const auto& m : metrics) g_registry->Register(m);
}

void RegisterPrometheus(prom::Registry& reg) {
  if (auto ok = reg.Register(g_registry); !ok) {
    std::fprintf(stderr, "registering the collector registry failed: %s\n",
                 ok.error().What().c_str());
    std::abort();
  }
}

}  // namespace exporter
