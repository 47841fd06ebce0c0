#include "update/partial_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "update/install_layout.h"
#include "update/staging.h"
#include "update/work_dir.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

// The digest of the first `size` bytes of the file, read in pieces; nothing
// when the file cannot be read or is shorter.
std::optional<std::uint64_t> hash_existing(const fs::path& path, std::uint64_t size,
                                           DigestStream& digest) {
  auto file = os::ReadFile::open_own(path);
  if (!file) return std::nullopt;
  std::string buffer(64 * 1024, '\0');
  std::uint64_t read_so_far = 0;
  while (read_so_far < size) {
    auto count = file->read(std::as_writable_bytes(std::span(buffer)));
    if (!count) return std::nullopt;
    if (*count == 0) break;
    std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(*count, size - read_so_far));
    digest.add(std::string_view(buffer).substr(0, taken));
    read_so_far += taken;
  }
  if (read_so_far != size) return std::nullopt;
  return read_so_far;
}

}  // namespace

PartialBody::PartialBody(PartialBody&&) noexcept = default;
PartialBody& PartialBody::operator=(PartialBody&&) noexcept = default;
PartialBody::~PartialBody() = default;

std::expected<PartialBody, UpdateError> PartialBody::open(const fs::path& install_dir,
                                                          const Entry& entry, os::FileMode mode) {
  PartialBody body;
  body.install_dir_ = install_dir;
  body.entry_ = entry;
  body.mode_ = mode;
  body.body_path_ = install_layout::partial_body(install_dir, entry.sha256, mode);
  body.validator_path_ = install_layout::partial_validator(install_dir, entry.sha256, mode);
  body.forget_received();

  // Looked at without following a link: only a file of its own with one
  // name is the launcher's, and only its bytes may be continued.
  auto info = os::link_info(body.body_path_);
  if (!info) return body;  // nothing kept: starts from byte 0
  bool usable = info->is_regular && info->links == 1 && info->size > 0 && info->size <= entry.size;
  std::string validator;
  if (usable) {
    // Never read through a link: it would send what it leads to to the
    // server.
    auto text = os::read_own_file(body.validator_path_, kValidatorMaxSize);
    usable = text && usable_validator(*text);
    if (usable) validator = std::move(*text);
  }
  if (usable) {
    auto hashed = hash_existing(body.body_path_, info->size, *body.digest_);
    usable = hashed.has_value();
    if (usable) body.size_ = *hashed;
  }
  if (!usable) {
    body.discard();
    return body;
  }
  body.validator_ = std::move(validator);
  return body;
}

std::expected<void, UpdateError> PartialBody::open_file(os::WriteStart start) {
  if (file_) {
    // Closed before it is opened anew; a failure here loses nothing that
    // matters, since the file is about to be started again or continued.
    (void)file_->close();
    file_.reset();
  }
  if (auto work_dir = open_work_dir(install_dir_); !work_dir) return work_dir;
  if (auto made = os::create_directories(install_layout::partial_dir(install_dir_)); !made) {
    return std::unexpected(UpdateError::from_os(made.error()));
  }
  auto opened = os::WriteFile::open(body_path_, start, mode_);
  if (!opened) return std::unexpected(UpdateError::from_os(opened.error()));
  file_.emplace(std::move(*opened));
  return {};
}

void PartialBody::forget_received() {
  waiting_ = 0;
  size_ = 0;
  overrun_ = false;
  validator_.clear();
  digest_ = std::make_unique<DigestStream>();
}

std::expected<void, UpdateError> PartialBody::restart(std::string_view validator) {
  forget_received();
  // The old validator goes first: a body cut off from here on is never
  // continued under the name of the content it replaces.
  (void)os::remove_file(validator_path_);  // clean-up: missing is the usual case
  if (auto opened = open_file(os::WriteStart::truncate); !opened) return opened;
  if (usable_validator(validator)) {
    if (auto written = os::write_own_file(validator_path_, validator); !written) {
      return std::unexpected(UpdateError::from_os(written.error()));
    }
    validator_ = std::string(validator);
  }
  return {};
}

std::expected<void, UpdateError> PartialBody::name_validator(std::string_view validator) {
  if (!usable_validator(validator)) return {};
  if (auto written = os::write_own_file(validator_path_, validator); !written) {
    return std::unexpected(UpdateError::from_os(written.error()));
  }
  validator_ = std::string(validator);
  return {};
}

std::expected<void, UpdateError> PartialBody::append(std::string_view piece) {
  if (overrun_) return {};
  std::uint64_t room = entry_.size - size_;
  if (piece.size() > room) {
    overrun_ = true;
    piece = piece.substr(0, static_cast<std::size_t>(room));
  }
  // Taken here, on the receiving thread, while the piece is in the cache. A
  // second thread for the digest was measured no faster on two cores, where
  // the server and the kernel's copies hold the other one (1 GiB in 300
  // files over the open loopback: 1.56-1.67 s against 1.38-1.62 s).
  digest_->add(piece);
  size_ += piece.size();
  // Not zeroed: only the pages a body fills cost memory, so eight small
  // files in flight hold a few pages each rather than 2 MiB each.
  if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kBodyPieceSize);
  while (!piece.empty()) {
    std::size_t taken = std::min(piece.size(), kBodyPieceSize - waiting_);
    std::memcpy(piece_.get() + waiting_, piece.data(), taken);
    waiting_ += taken;
    piece.remove_prefix(taken);
    if (waiting_ == kBodyPieceSize) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  return {};
}

std::expected<void, UpdateError> PartialBody::flush() {
  if (waiting_ == 0) return {};
  if (!file_) {
    if (auto opened = open_file(os::WriteStart::append); !opened) return opened;
  }
  auto written = file_->write(std::string_view(piece_.get(), waiting_));
  waiting_ = 0;
  if (!written) return std::unexpected(UpdateError::from_os(written.error()));
  return {};
}

void PartialBody::discard() {
  if (file_) {
    (void)file_->close();  // the file goes in a moment
    file_.reset();
  }
  // Clean-up: what cannot be removed is met again by the next open, which
  // finds it unusable or removes it after the manifest is read.
  // A directory at either name would block every later update: it goes
  // whole (links inside removed, never followed).
  for (const fs::path* path : {&body_path_, &validator_path_}) {
    if (!os::remove_file(*path)) (void)os::remove_directory_all(*path);
  }
  forget_received();
}

std::expected<void, UpdateError> PartialBody::keep() {
  if (auto flushed = flush(); !flushed) return flushed;
  // An empty body has no byte that would have created its file.
  if (!file_ && size_ == 0) {
    if (auto opened = open_file(os::WriteStart::truncate); !opened) return opened;
  }
  if (file_) {
    auto closed = file_->close();
    file_.reset();
    if (!closed) return std::unexpected(UpdateError::from_os(closed.error()));
  }
  // Size first: the digest of a body of the wrong length is not looked at.
  if (overrun_ || size_ != entry_.size || !digest_matches(digest_->finish(), entry_.sha256)) {
    discard();
    return std::unexpected(UpdateError::DownloadMismatch(entry_.path));
  }
  if (auto renamed = os::rename_replacing(
          body_path_, install_layout::kept_body(install_dir_, entry_.sha256, mode_));
      !renamed) {
    return std::unexpected(UpdateError::from_os(renamed.error()));
  }
  // Clean-up: a validator left behind names no body and goes with the
  // partial bodies no plan needs.
  (void)os::remove_file(validator_path_);
  forget_received();
  return {};
}

os::FileMode release_file_mode(const Entry& entry, const Manifest& manifest) {
  return entry.path == manifest.game ? os::FileMode::executable : os::FileMode::regular;
}

}  // namespace qz
