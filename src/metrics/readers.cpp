#include "metrics/readers.h"

#include <algorithm>
#include <system_error>

namespace metrics {

Readers::Readers(std::size_t helpers) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer read at once
    }
  }
}

Readers::~Readers() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Readers::Run(std::size_t helpers, const std::function<void()>& work) {
  {
    std::lock_guard lock(mu_);
    work_ = &work;
    offered_ = std::min(helpers, threads_.size());
  }
  wake_.notify_all();
  work();
  // Every job is taken once the caller's run returns: runs not yet taken
  // are withdrawn, and those under way are waited for.
  std::unique_lock lock(mu_);
  offered_ = 0;
  idle_.wait(lock, [this] { return running_ == 0; });
  work_ = nullptr;
}

void Readers::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || offered_ > 0; });
    if (ending_) return;
    --offered_;
    ++running_;
    const auto* work = work_;
    lock.unlock();
    (*work)();
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

}  // namespace metrics
