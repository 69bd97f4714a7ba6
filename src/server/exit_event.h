#pragma once
// A one-shot event: raised at most once, raising wakes every waiter, and a
// wait that begins after it was raised returns at once. Safe from any thread.
#include <condition_variable>
#include <mutex>

namespace server {

class ExitEvent {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }
  bool Raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace server
