/*
 * Holds one block of memory that serves body after body: reset() rewinds it and replaces the block
 * only when the next body needs more than its room, append() fills it from the front, and a move
 * hands the block over, leaving the source empty, so that one object frees it.
 */
#include "fetch/body_buffer.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace qz {
namespace {

// The large page of x86-64 and of ARM64 with 4 KiB pages: the unit in which
// a body buffer is allocated and aligned.
constexpr std::size_t kLargePage = 2 * 1024 * 1024;
constexpr std::align_val_t kLargePageAlignment{kLargePage};

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    // Frees the old block before its pointer is overwritten; without the self check this would
    // free the block about to be taken.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() {
  release();
}

void BodyBuffer::release() {
  if (data_ != nullptr) ::operator delete(data_, kLargePageAlignment);
  data_ = nullptr;
  size_ = 0;
  room_ = 0;
}

bool BodyBuffer::reset(std::uint64_t room) {
  size_ = 0;
  if (room <= room_) return true;
  release();
  if (room > SIZE_MAX - kLargePage) return false;
  // Rounds up to whole large pages: 3 MiB becomes 4 MiB, exactly 2 MiB stays. The check above
  // keeps the addition from wrapping.
  std::size_t bytes = (static_cast<std::size_t>(room) + kLargePage - 1) / kLargePage * kLargePage;
  void* memory = ::operator new(bytes, kLargePageAlignment, std::nothrow);
  if (memory == nullptr) return false;
  data_ = static_cast<char*>(memory);
  room_ = bytes;
  os::advise_large_buffer(data_, room_);
  return true;
}

void BodyBuffer::append(const char* data, std::size_t size) {
  std::copy_n(data, size, data_ + size_);
  size_ += size;
}

}  // namespace qz
