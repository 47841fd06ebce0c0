// The body of a release file while it arrives: written to the disk piece by
// piece in the partial-body directory, its digest taken on the way, and
// staged by a rename once it has the entry's size and digest. A body cut off
// stays there, with the server's validator beside it, so that a later request
// (in this start or the next) asks only for the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "update/body_sink.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Received bytes are gathered into pieces of this size before they are
// written: a few system calls per MiB, and the memory of a download stays
// this one buffer whatever the size of the file.
inline constexpr std::size_t kBodyPieceSize = 2 * 1024 * 1024;

class PartialBody final : public BodySink {
 public:
  // The partial body of `entry`. One left by an earlier request is taken up
  // (its bytes hashed again from the disk) when it is no longer than the
  // entry and its validator can be read; otherwise it counts as empty and the
  // next response starts it again. Nothing is created yet.
  [[nodiscard]] static std::expected<PartialBody, UpdateError> open(
      const std::filesystem::path& install_dir, const Entry& entry, os::FileMode mode);

  PartialBody(PartialBody&&) noexcept;
  PartialBody& operator=(PartialBody&&) noexcept;
  ~PartialBody();

  // The bytes received so far, written or waiting in the piece buffer.
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  // What the server named the body by, for If-Range; empty when unknown, and
  // then nothing may be asked for beyond byte 0.
  [[nodiscard]] std::string_view validator() const override { return validator_; }

  // A response that carries the body from byte 0: the bytes kept so far go,
  // and `validator` (empty when the server sent none) is kept for later.
  [[nodiscard]] std::expected<void, UpdateError> restart(std::string_view validator) override;
  // Names the bytes kept so far by `validator` (an unusable text names
  // nothing): for a body put together from several responses and local
  // bytes, which learns what the server calls the file only after its first
  // bytes are written.
  [[nodiscard]] std::expected<void, UpdateError> name_validator(std::string_view validator);
  // Bytes that follow the ones kept so far. Bytes beyond the entry's size are
  // not kept; the body then can never be staged.
  [[nodiscard]] std::expected<void, UpdateError> append(std::string_view piece) override;
  // Whether more bytes arrived than the entry has.
  [[nodiscard]] bool overrun() const override { return overrun_; }
  // Writes what waits in the piece buffer, so that the file holds size()
  // bytes: before a request asks for the rest.
  [[nodiscard]] std::expected<void, UpdateError> flush() override;
  // Removes the body and its validator; what arrives next starts at byte 0.
  void discard() override;
  // The body has the entry's size and digest: it becomes the entry's kept
  // body by a rename, which later starts use without a request until a
  // switch takes it in. Otherwise it is removed, never kept, and the result
  // is DownloadMismatch.
  [[nodiscard]] std::expected<void, UpdateError> keep();

 private:
  PartialBody() = default;
  [[nodiscard]] std::expected<void, UpdateError> open_file(os::WriteStart start);
  // What arrives next is byte 0 of a body without a validator; the disk is
  // left as it is.
  void forget_received();

  std::filesystem::path install_dir_;
  Entry entry_;
  os::FileMode mode_ = os::FileMode::regular;
  std::filesystem::path body_path_;
  std::filesystem::path validator_path_;
  std::optional<os::WriteFile> file_;
  std::unique_ptr<char[]> piece_;
  std::size_t waiting_ = 0;
  std::uint64_t size_ = 0;
  bool overrun_ = false;
  std::string validator_;
  std::unique_ptr<DigestStream> digest_;
};

// How a file of the release is created: the game must be runnable once it
// is switched in.
[[nodiscard]] os::FileMode release_file_mode(const Entry& entry, const Manifest& manifest);

}  // namespace qz
