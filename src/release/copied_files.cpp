#include "release/copied_files.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/sha256.h"
#include "release/key_file.h"
#include "release/progress.h"
#include "release/secret.h"
#include "update/digest.h"
#include "update/manifest_path.h"
#include "update/release_format.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

using Feed = std::function<void(std::span<const std::byte>)>;

// Large enough that the digest, not the system calls, sets the pace.
constexpr std::size_t kCopyBuffer = 1 << 20;

// Reads `from` to its end, feeding every piece and writing it to `copy_to`
// where there is one; the bytes read.
os::OsResult<std::uint64_t> feed_all(os::ReadFile& from, const Feed& feed,
                                     std::vector<std::byte>& buffer, os::WriteFile* copy_to) {
  std::uint64_t total = 0;
  for (;;) {
    auto got = from.read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return total;
    auto piece = std::span<const std::byte>(buffer).first(*got);
    if (copy_to) {
      auto written =
          copy_to->write(std::string_view(reinterpret_cast<const char*>(piece.data()), *got));
      if (!written) return std::unexpected(std::move(written.error()));
    }
    feed(piece);
    total += *got;
  }
}

// Copies the open file `from` to a new file `to` (nothing may stand there),
// by a clone where the file system offers one and by reading and writing
// otherwise; never by a hard link. `feed` receives every byte of the copy as
// it is on disk, in order, so that a digest made from it describes the copy
// even if the source changes meanwhile. The bytes copied.
os::OsResult<std::uint64_t> copy_file_feeding(os::ReadFile& from, const fs::path& to,
                                              os::FileMode mode, const Feed& feed) {
  std::vector<std::byte> buffer(kCopyBuffer);
  auto clone = os::clone_to_new_file(from, to, mode);
  if (!clone) return std::unexpected(std::move(clone.error()));
  // The clone is ours alone; digesting it (not the source) describes
  // exactly what is published.
  if (*clone) return feed_all(**clone, feed, buffer, nullptr);
  // No clone here (another file system, or one that shares no blocks): one
  // pass that digests what it writes.
  auto target = os::WriteFile::open(to, os::WriteStart::create_new, mode);
  if (!target) return std::unexpected(std::move(target.error()));
  auto size = feed_all(from, feed, buffer, &*target);
  if (!size) return size;
  if (auto closed = target->close(); !closed) return std::unexpected(std::move(closed.error()));
  return size;
}

struct Outcome {
  std::optional<Entry> entry;
  std::string problem;
};

Outcome publish_one(const GameFile& file, const fs::path& out_dir, const SigningKeyMark* key,
                    Progress& progress) {
  auto accepted = check_manifest_path(file.path);
  if (!accepted) return {std::nullopt, accepted.error().message()};
  fs::path target = join_manifest_path(out_dir, std::move(*accepted));
  // Opened without waiting for a FIFO that may have been swapped in since
  // the walk, and refused unless it is the very file the walk found.
  auto source = os::ReadFile::open_regular(file.source);
  if (!source) return {std::nullopt, "cannot copy " + file.path + ": " + source.error().text};
  auto before = source->info();
  if (!before) return {std::nullopt, "cannot copy " + file.path + ": " + before.error().text};
  if (before->identity != file.identity || before->made_by_system) {
    return {std::nullopt, file.path +
                              " was replaced by another file while the release was built; build "
                              "again when nothing changes the folder"};
  }
  sha256::Hasher hasher;
  // A file small enough to be a key file is kept, as copied, to compare its
  // key material: the same key in another form publishes it all the same.
  const bool small = key && before->size <= kKeyFileLimit;
  SecretBytes kept(small ? before->size : 0);
  std::size_t kept_size = 0;
  bool outgrown = false;
  const os::FileMode mode = before->executable ? os::FileMode::executable : os::FileMode::regular;
  auto copied = copy_file_feeding(*source, target, mode, [&](std::span<const std::byte> piece) {
    hasher.update(piece);
    progress.add(piece.size());
    if (!small) return;
    if (piece.size() > kept.span().size() - kept_size) {
      outgrown = true;
    } else {
      std::copy(piece.begin(), piece.end(), kept.span().begin() + kept_size);
      kept_size += piece.size();
    }
  });
  if (!copied) return {std::nullopt, "cannot copy " + file.path + ": " + copied.error().text};
  // A file written to meanwhile may have been copied half old, half new,
  // and its digest would vouch for the torn copy.
  auto after = source->info();
  if (!after || after->size != before->size || after->modified != before->modified ||
      *copied != before->size) {
    return {std::nullopt, file.path +
                              " changed while it was copied (its size or modification time); "
                              "build again when nothing writes to the folder"};
  }
  auto digest = hasher.finish();
  if (!digest) return {std::nullopt, "cannot digest " + file.path + ": the SHA-256 library failed"};
  std::string digest_text = digest_to_text(*digest);
  if (key && *copied == key->size && digest_text == key->sha256) {
    return {std::nullopt,
            file.path + ": a copy of the signing key given with --key, never published"};
  }
  if (small && !outgrown && holds_private_key(kept.span().first(kept_size), key->public_key)) {
    return {std::nullopt,
            file.path + ": the signing key given with --key in another form, never published"};
  }
  if (*copied > kFileByteCap) {
    return {std::nullopt, file.path + " grew past the launcher's cap while it was copied"};
  }
  return {Entry{file.path, std::move(digest_text), *copied}, {}};
}

}  // namespace

Checked<std::vector<Entry>> copy_game_files(const std::vector<GameFile>& files,
                                            const fs::path& out_dir, const SigningKeyMark* key,
                                            bool show_progress) {
  std::vector<std::string> problems;
  // Directories first, on one thread, so that workers only create files.
  for (const auto& file : files) {
    auto path = os::path_from_utf8(file.path);
    if (!path) {
      problems.push_back("cannot use the name " + file.path + ": " + path.error().text);
      continue;
    }
    fs::path parent = path->parent_path();
    if (parent.empty()) continue;
    if (auto made = os::create_directories(out_dir / parent); !made) {
      problems.push_back("cannot create " + parent.generic_string() + ": " + made.error().text);
    }
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));

  std::uint64_t total = 0;
  for (const auto& file : files)
    total += file.size;

  std::vector<Outcome> outcomes(files.size());
  {
    Progress progress("copying and hashing", total, show_progress);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        outcomes[i] = publish_one(files[i], out_dir, key, progress);
      }
    };
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                                      std::max<std::size_t>(files.size(), 1));
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < count; ++i)
      workers.emplace_back(worker);
    worker();
  }

  std::vector<Entry> entries;
  for (auto& outcome : outcomes) {
    if (outcome.entry) {
      entries.push_back(std::move(*outcome.entry));
    } else {
      problems.push_back(std::move(outcome.problem));
    }
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return entries;
}

}  // namespace qz::release
