#pragma once
// The program's own list of metric sources, registered as one collector in
// the Server's Prometheus registry.
//
// Thread safety: Register and GetMetrics may run concurrently; Collect may be
// called by several gatherings at once and holds no lock while sources collect.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "prom/metric.h"
#include "prom/registry.h"

namespace exporter {

// Despite its name, a source of metrics (a collector), not one sample: those
// are prom::ConstMetric. Collect may be called concurrently.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::MetricSink& sink) = 0;
};

class Registry final : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> m);
  // The sources registered at the moment of the call.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Announces nothing, so the Prometheus registry takes it unchecked.
  void Describe(prom::DescSink&) override {}
  void Collect(prom::MetricSink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// A source whose targets (the uWSGI domains) can also be collected one at a
// time, each as a scrape target of its own. May be called concurrently.
class TargetSource {
 public:
  virtual ~TargetSource() = default;
  virtual bool HasTarget(const std::string& name) const = 0;
  // The series of that target alone (name is one HasTarget accepts); false
  // when the target could not be read.
  virtual bool CollectTarget(prom::MetricSink& sink, const std::string& name) = 0;
};

std::shared_ptr<Registry> NewRegistry();

// Creates the process-wide Registry (the exporter's start-up step does).
void InitRegistry();
std::shared_ptr<Registry> DefaultRegistry();

// The process-wide source of single targets: none until a start-up step
// names one.
void RegisterTargets(std::shared_ptr<TargetSource> t);
std::shared_ptr<TargetSource> DefaultTargets();

// Registers each source in the process-wide Registry, in order.
void Register(std::initializer_list<std::shared_ptr<Metric>> metrics);

// Registers the process-wide Registry in reg; a refusal is a programming
// error and ends the process.
void RegisterPrometheus(prom::Registry& reg);

}  // namespace exporter
