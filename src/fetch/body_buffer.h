// The memory that receives the bodies of release files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz {

// Memory for the bodies of release files, kept by the caller from one fetch to
// the next so that it is set up once rather than for every file. It comes in
// whole large pages (2 MiB, aligned) with the hint to back it by them: filling
// it costs few page faults, and the kernel copies from it into a file much
// more cheaply than from small pages. Its room only grows, and when it grows
// the old memory is released before the new is taken, so that the two are
// never held at once.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  // Empties the buffer and makes room for `room` bytes in all. False when the
  // memory cannot be had; the buffer is then empty and has no room.
  [[nodiscard]] bool reset(std::uint64_t room);
  // Appends bytes within the room that reset() made.
  void append(const char* data, std::size_t size);

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return room_; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

}  // namespace qz
