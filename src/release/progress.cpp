/*
 * Draws a bar from its own thread: workers only raise an atomic count, which the thread samples
 * every 200 ms until the destructor stops and joins it after a last drawing.
 */
#include "release/progress.h"

#include <chrono>
#include <cstdio>

namespace qz::release {

Progress::Progress(std::string label, std::uint64_t total_bytes, bool enabled)
    : label_(std::move(label)), total_(total_bytes) {
  if (!enabled) return;
  drawer_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
      draw(false);
    }
    draw(true);
  });
}

Progress::~Progress() {
  if (!drawer_.joinable()) return;
  {
    // Set under the mutex, so the change cannot slip between the thread's check and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  drawer_.join();
}

void Progress::draw(bool last) {
  constexpr int kWidth = 30;
  // Capped, since a count above the total would make the padding below negative; half the total
  // fills 15 of 30 places.
  const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / total_;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(filled, '#');
  bar.append(kWidth - filled, ' ');
  std::fprintf(stderr, "\r%s %3d%% [%s] %llu/%llu MiB%s", label_.c_str(),
               static_cast<int>(fraction * 100), bar.c_str(),
               static_cast<unsigned long long>(done >> 20),
               static_cast<unsigned long long>(total_ >> 20), last ? "\n" : "");
  std::fflush(stderr);
}

}  // namespace qz::release
