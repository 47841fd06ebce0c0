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
  switch (op) {
    case FileOp::write:
    case FileOp::create_directories:
    case FileOp::rename:
    case FileOp::remove_file:
    case FileOp::remove_directory_all:
    case FileOp::append:
    case FileOp::open_write:
    case FileOp::write_piece:
    case FileOp::close_written:
    case FileOp::system_copy:
      return true;
    case FileOp::open_read:
    case FileOp::read:
    case FileOp::list_directory:
    case FileOp::file_info:
    case FileOp::lock:
    case FileOp::free_space:
      return false;
  }
  return false;
}

}  // namespace qz::test
