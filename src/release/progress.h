// A progress bar on stderr for long byte counts; silent when stderr is not a
// terminal, so that logs and pipes get no control characters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qz::release {

class Progress {
 public:
  // Draws "{label} NN% [####    ] done/total MiB" a few times a second
  // until destroyed, when `enabled`.
  Progress(std::string label, std::uint64_t total_bytes, bool enabled);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // Thread-safe; called by every worker for every piece.
  void add(std::uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  void draw(bool last);

  std::string label_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread drawer_;
};

}  // namespace qz::release
