// Test-side helpers for the platform layer's fault-injection seam.
#pragma once

#include <utility>

#include "platform/fault_injection.h"

namespace qz::test {

using os::fault_injection::FileOp;

// Installs a fault-injection hook for the lifetime of the object.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(os::fault_injection::Hook hook) {
    os::fault_injection::set_hook(std::move(hook));
  }
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;
  ~ScopedFileFaults() { os::fault_injection::set_hook({}); }
};

// The operations that change what is on disk: the cut points of a switch.
inline bool changes_disk(FileOp op) {
  return op != FileOp::open_read && op != FileOp::read;
}

}  // namespace qz::test
