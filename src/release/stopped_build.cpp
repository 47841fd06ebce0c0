// What a stopped build leaves: the part of RemovedOnInterrupt that every
// system shares. Each system's file listens for stops and calls
// remove_stopped_build() before the process ends.
#include <mutex>
#include <optional>

#include "platform/os.h"
#include "release/host_files.h"

namespace qz::release::host {
namespace fs = std::filesystem;

namespace {

struct Interrupts {
  std::mutex mutex;
  std::optional<fs::path> directory;
};

Interrupts& interrupts() {
  static Interrupts state;
  return state;
}

}  // namespace

void remove_stopped_build() {
  Interrupts& state = interrupts();
  // Held to the end, so that no build goes on to forget the directory.
  state.mutex.lock();
  if (state.directory) {
    // Retried: a copy worker may create a file after the listing.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (os::remove_directory_all(*state.directory)) break;
    }
  }
}

RemovedOnInterrupt::RemovedOnInterrupt(const fs::path& path) {
  static std::once_flag once;
  std::call_once(once, start_watching_stops);
  std::lock_guard lock(interrupts().mutex);
  interrupts().directory = path;
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  std::lock_guard lock(interrupts().mutex);
  interrupts().directory.reset();
}

}  // namespace qz::release::host
