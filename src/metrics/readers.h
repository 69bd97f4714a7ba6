#pragma once
// The threads that read a collection's stats servers beside the scrape's own
// thread: made once and kept, so that each keeps its decoder's buffers
// between scrapes, instead of threads started and ended on every scrape.
//
// Thread safety: Run is called by one thread at a time (the collector lock
// sees to it); the pool's threads take its work under the pool's own lock.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace metrics {

class Readers {
 public:
  // Up to helpers threads; fewer when the system gives no more.
  explicit Readers(std::size_t helpers);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  std::size_t Size() const { return threads_.size(); }
  // Runs work on the calling thread and on up to helpers of the pool's
  // threads at once, and returns when every run has returned. work takes
  // its jobs from a shared queue, so a run that finds nothing left simply
  // returns; work must not throw.
  void Run(std::size_t helpers, const std::function<void()>& work);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable wake_;  // work offered, or the end
  std::condition_variable idle_;  // a helper's run returned
  const std::function<void()>* work_ = nullptr;
  std::size_t offered_ = 0;  // runs offered and not yet taken
  std::size_t running_ = 0;  // runs taken and not yet returned
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace metrics
