/*
 * Checks the exporter registry in three ways. Collect asks each registered metric in turn, in
 * registration order. GetMetrics returns a snapshot that later Register calls leave unchanged. The
 * default registry sends no descriptors from Describe and can be registered with a Prometheus
 * registry that then gathers no families.
 */
#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Appends a start line and an end line around an empty collection, so overlapping Collect calls
// would show as interleaved lines. The log is held by reference and must outlive the metric.
class Recording final : public exporter::Metric {
 public:
  Recording(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  void Collect(prom::MetricSink&) override {
    log_.push_back(name_ + " start");
    log_.push_back(name_ + " end");
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

class NullSink final : public prom::MetricSink {
 public:
  void Send(prom::ConstMetric) override {}
};

TEST(Registry, AsksSourcesInOrderOneAfterTheOther) {
  auto reg = exporter::NewRegistry();
  std::vector<std::string> log;
  reg->Register(std::make_shared<Recording>(log, "a"));
  reg->Register(std::make_shared<Recording>(log, "b"));
  NullSink sink;
  reg->Collect(sink);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b start", "b end"}));
}

TEST(Registry, SnapshotIsNotChangedByLaterRegistrations) {
  auto reg = exporter::NewRegistry();
  std::vector<std::string> log;
  reg->Register(std::make_shared<Recording>(log, "a"));
  auto snapshot = reg->GetMetrics();
  reg->Register(std::make_shared<Recording>(log, "b"));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(reg->GetMetrics().size(), 2u);
}

TEST(Registry, DescribesNothingAndIsTakenUnchecked) {
  exporter::InitRegistry();
  struct Count final : prom::DescSink {
    int n = 0;
    void Send(prom::DescPtr) override { ++n; }
  } sink;
  // Zero descriptors reach the sink: the default registry declares nothing up front.
  exporter::DefaultRegistry()->Describe(sink);
  EXPECT_EQ(sink.n, 0);
  prom::Registry promReg;
  exporter::RegisterPrometheus(promReg);  // would end the process if refused
  EXPECT_EQ(promReg.Gather().families.size(), 0u);
}

}  // namespace
