// Where the body of a release file goes while it arrives: the launcher's
// partial body on the disk, or the publisher's check, which only digests it.
// The transfer asks a sink what it holds already and hands it the bytes; the
// sink alone decides what is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "update/digest.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// A validator is sent back in an If-Range header: printable ASCII only, and
// short. Anything else (a file cut off while it was written, or planted) is
// not one, and the body then starts again from byte 0.
inline constexpr std::size_t kValidatorMaxSize = 512;
[[nodiscard]] bool usable_validator(std::string_view text);

class BodySink {
 public:
  virtual ~BodySink() = default;

  // The bytes received so far.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // What the server named those bytes by, for If-Range; empty when unknown,
  // and then nothing may be asked for beyond byte 0.
  [[nodiscard]] virtual std::string_view validator() const = 0;
  // A response that carries the body from byte 0: the bytes held so far go,
  // and `validator` (empty when the server sent none) names the new ones.
  [[nodiscard]] virtual std::expected<void, UpdateError> restart(std::string_view validator) = 0;
  // Bytes that follow the ones held so far. Bytes beyond the entry's size
  // are not kept; the body then can never match.
  [[nodiscard]] virtual std::expected<void, UpdateError> append(std::string_view piece) = 0;
  // Whether more bytes arrived than the entry has.
  [[nodiscard]] virtual bool overrun() const = 0;
  // Makes what was received durable as far as the sink keeps anything,
  // before the rest is asked for.
  [[nodiscard]] virtual std::expected<void, UpdateError> flush() = 0;
  // Drops everything held and its validator; what arrives next starts at
  // byte 0.
  virtual void discard() = 0;
};

// A body that is only digested as it arrives: nothing of it is held, so that
// a release of files of any size is checked in a few KiB of memory. Its
// validator is held in memory, so that a transfer cut off is continued as
// the launcher would continue it.
class DigestSink final : public BodySink {
 public:
  explicit DigestSink(const Entry& entry) : entry_size_(entry.size) {}

  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] std::string_view validator() const override { return validator_; }
  [[nodiscard]] std::expected<void, UpdateError> restart(std::string_view validator) override;
  [[nodiscard]] std::expected<void, UpdateError> append(std::string_view piece) override;
  [[nodiscard]] bool overrun() const override { return overrun_; }
  [[nodiscard]] std::expected<void, UpdateError> flush() override { return {}; }
  void discard() override;

  // The bytes received, counting at most one beyond the entry's size: a
  // longer body shows as longer without being read to its end.
  [[nodiscard]] std::uint64_t received() const { return overrun_ ? size_ + 1 : size_; }
  // The digest text of the bytes received; ends the digest.
  [[nodiscard]] std::string finish() { return digest_.finish(); }

 private:
  std::uint64_t entry_size_ = 0;
  std::uint64_t size_ = 0;
  bool overrun_ = false;
  std::string validator_;
  DigestStream digest_;
};

}  // namespace qz
