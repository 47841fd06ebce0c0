#include "update/body_sources.h"

#include "update/release_format.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/os.h"
#include "update/body_sink.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/partial_body.h"
#include "update/staging.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

// Read and written in pieces of this size by a copy the system does not make.
constexpr std::size_t kCopyPiece = 1024 * 1024;

// Room left beyond the bytes to write: the file system's own blocks for
// directories and for the last, partly filled block of each file, and the
// installed manifest and log lines the update still writes.
constexpr std::uint64_t kSpaceMargin = 1024 * 1024;
constexpr std::uint64_t kSpacePerFile = 4096;

// Removes what stands at `path`, whatever it is. Clean-up: what cannot be
// removed is found unusable again at the next look.
void remove_anything(const fs::path& path) {
  if (!os::remove_file(path)) (void)os::remove_directory_all(path);
}

// Whether the kept body of `entry` is on the disk with the entry's size and
// digest. One that is not goes: the entry is fetched again.
bool kept_body_usable(const fs::path& install_dir, const Entry& entry, os::FileMode mode) {
  const fs::path path = install_layout::kept_body(install_dir, entry.sha256, mode);
  auto info = os::file_info(path);
  if (!info) return false;
  // The player's disk, not the launcher's memory: read whole again, since
  // a body changed in place keeps its size.
  if (!info->is_directory && info->size == entry.size) {
    auto digest = sha256_own_file(path);
    if (digest && digest_matches(*digest, entry.sha256)) return true;
  }
  remove_anything(path);
  return false;
}

// Copies `from` to `to` (created or truncated with `mode`): by the system (a
// clone, or a copy in the kernel) where it can, else through a buffer here.
// True when the copy has the entry's size and digest. A source that cannot be
// read, or that holds other bytes, gives false with nothing left at `to`; a
// target that cannot be written is an error.
std::expected<bool, UpdateError> copy_checked(const fs::path& from, const fs::path& to,
                                              const Entry& entry, os::FileMode mode) {
  // A failed copy may be the source's fault or the target's: the plain copy
  // below tells them apart.
  auto copied = os::system_copy_file(from, to, mode);
  if (copied && *copied) {
    // The copy is what will be staged, so its bytes are the ones checked.
    auto info = os::file_info(to);
    std::optional<std::string> digest;
    if (info && info->size == entry.size) digest = sha256_own_file(to);
    if (digest && digest_matches(*digest, entry.sha256)) return true;
    remove_anything(to);
    return false;
  }

  auto source = os::ReadFile::open_regular(from);
  if (!source) return false;
  auto target = os::WriteFile::open(to, os::WriteStart::truncate, mode);
  if (!target) return std::unexpected(UpdateError::from_os(target.error()));
  auto buffer = std::make_unique<std::byte[]>(kCopyPiece);
  DigestStream digest;
  std::uint64_t size = 0;
  bool readable = true;
  for (;;) {
    auto count = source->read(std::span(buffer.get(), kCopyPiece));
    if (!count) {
      readable = false;
      break;
    }
    if (*count == 0) break;
    size += *count;
    // A longer source can only fail the check.
    if (size > entry.size) break;
    std::string_view piece(reinterpret_cast<const char*>(buffer.get()), *count);
    digest.add(piece);
    if (auto written = target->write(piece); !written) {
      (void)target->close();  // the copy goes in a moment
      remove_anything(to);
      return std::unexpected(UpdateError::from_os(written.error()));
    }
  }
  if (auto closed = target->close(); !closed) {
    remove_anything(to);
    return std::unexpected(UpdateError::from_os(closed.error()));
  }
  if (readable && size == entry.size && digest_matches(digest.finish(), entry.sha256)) return true;
  remove_anything(to);
  return false;
}

// A body: its digest text and the mode of its file.
struct BodyId {
  std::string_view sha256;
  os::FileMode mode;
  friend bool operator==(const BodyId&, const BodyId&) = default;
};

struct BodyIdHash {
  std::size_t operator()(const BodyId& id) const {
    return std::hash<std::string_view>{}(id.sha256) ^ static_cast<std::size_t>(id.mode);
  }
};

// Calls `read` with each file the plan read whole and what it holds: the
// entries it left out (they match), then the files it found changed.
template <class Read>
void for_each_read_file(const Manifest& manifest, const UpdatePlan& plan,
                        const std::vector<HashedFile>& changed, Read read) {
  // The plan lists entries in the manifest's order.
  auto planned = plan.begin();
  for (const Entry& entry : manifest.files) {
    if (planned != plan.end() && *planned == &entry) {
      ++planned;
      continue;
    }
    read(entry, std::string_view(entry.sha256));
  }
  for (const HashedFile& file : changed)
    read(*file.entry, std::string_view(file.digest));
}

}  // namespace

BodySources choose_body_sources(const fs::path& install_dir, const Manifest& manifest,
                                const UpdatePlan& plan, const std::vector<HashedFile>& hashed,
                                const std::optional<Manifest>& installed) {
  // The sets here hold views of the manifests' own texts, and only the
  // digests the plan wants are looked for on the disk: with texts and paths
  // of every file copied, 100,000 files took 50 MB here.
  BodySources sources;
  std::vector<const Entry*> looking;  // bodies without a source yet
  {
    std::unordered_set<BodyId, BodyIdHash> chosen;
    for (const Entry* entry : plan) {
      const os::FileMode mode = release_file_mode(*entry, manifest);
      if (!chosen.insert({entry->sha256, mode}).second) continue;
      if (kept_body_usable(install_dir, *entry, mode)) {
        sources.kept.push_back(entry);
      } else {
        looking.push_back(entry);
      }
    }
  }
  std::unordered_set<std::string_view> wanted;
  for (const Entry* entry : looking)
    wanted.insert(entry->sha256);

  // Files the plan has just read whole: what they hold is known. Computed
  // digest texts are lowercase: a listed one in capitals matches nothing, as
  // in the plan.
  std::unordered_map<std::string_view, const Entry*> sure;
  for_each_read_file(manifest, plan, hashed, [&](const Entry& entry, std::string_view held) {
    if (wanted.contains(held)) sure.try_emplace(held, &entry);
  });
  // Files of the installed release that the plan did not read (renamed,
  // moved or dropped by the new one): what installed.json says they hold,
  // which the copy checks before anything is kept.
  std::unordered_map<std::string, std::vector<const Entry*>> claimed;
  if (installed) {
    std::unordered_set<std::string> claimed_paths;
    for (const Entry& entry : installed->files) {
      std::string digest = lowercase_digest(entry.sha256);
      if (!wanted.contains(digest)) continue;
      claimed[std::move(digest)].push_back(&entry);
      claimed_paths.insert(manifest_path_key(entry.path, os::native_name_folding()));
    }
    std::unordered_set<std::string> read_paths;
    for_each_read_file(manifest, plan, hashed, [&](const Entry& entry, std::string_view) {
      std::string key = manifest_path_key(entry.path, os::native_name_folding());
      if (claimed_paths.contains(key)) read_paths.insert(std::move(key));
    });
    for (auto& [digest, entries] : claimed) {
      std::erase_if(entries, [&](const Entry* entry) {
        return read_paths.contains(manifest_path_key(entry->path, os::native_name_folding()));
      });
    }
  }

  for (const Entry* entry : looking) {
    if (auto found = sure.find(entry->sha256); found != sure.end()) {
      auto accepted = check_manifest_path(found->second->path);
      if (accepted) {
        sources.copies.push_back(
            {entry, install_layout::target(install_dir, *accepted), found->second->path});
        continue;
      }
    }
    std::optional<LocalCopy> copy;
    if (auto candidates = claimed.find(entry->sha256); candidates != claimed.end()) {
      for (const Entry* other : candidates->second) {
        auto accepted = check_manifest_path(other->path);
        if (!accepted) continue;
        fs::path path = install_layout::target(install_dir, *accepted);
        auto info = os::file_info(path);
        if (info && !info->is_directory && info->size == entry->size) {
          copy = LocalCopy{entry, std::move(path), other->path};
          break;
        }
      }
    }
    if (copy) {
      sources.copies.push_back(std::move(*copy));
    } else {
      sources.fetch.push_back(entry);
    }
  }
  return sources;
}

std::uint64_t bytes_to_write(const fs::path& install_dir, const Manifest& manifest,
                             const UpdatePlan& plan, const BodySources& sources) {
  std::uint64_t bytes = 0;
  for (const Entry* entry : sources.fetch) {
    // Never requested: it can only fail as a download that does not match,
    // and asks nothing of the disk.
    if (entry->size > kFileByteCap) continue;
    const os::FileMode mode = release_file_mode(*entry, manifest);
    std::uint64_t have = 0;
    // Only bytes a validator names are continued; others start again.
    if (os::file_info(install_layout::partial_validator(install_dir, entry->sha256, mode))) {
      auto info = os::file_info(install_layout::partial_body(install_dir, entry->sha256, mode));
      if (info && !info->is_directory && info->size <= entry->size) have = info->size;
    }
    bytes += entry->size - have;
  }
  for (const LocalCopy& copy : sources.copies)
    bytes += copy.entry->size;
  // Each further entry of a body is a copy of it.
  std::unordered_set<BodyId, BodyIdHash> seen;
  for (const Entry* entry : plan) {
    if (!seen.insert({entry->sha256, release_file_mode(*entry, manifest)}).second) {
      bytes += entry->size;
    }
  }
  return bytes;
}

std::expected<void, UpdateError> check_disk_space(const fs::path& install_dir, std::uint64_t bytes,
                                                  std::size_t files) {
  if (bytes == 0) return {};
  auto free = os::free_space(install_dir);
  if (!free) return {};
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t margin =
      kSpaceMargin + std::min<std::uint64_t>(files, most / kSpacePerFile / 2) * kSpacePerFile;
  std::uint64_t needed = bytes > most - margin ? most : bytes + margin;
  if (needed > *free) return std::unexpected(UpdateError::NotEnoughDiskSpace(needed, *free));
  return {};
}

std::expected<bool, UpdateError> keep_local_copy(const fs::path& install_dir,
                                                 const Manifest& manifest, const LocalCopy& copy) {
  const Entry& entry = *copy.entry;
  const os::FileMode mode = release_file_mode(entry, manifest);
  if (auto made = os::create_directories(install_layout::partial_dir(install_dir)); !made) {
    return std::unexpected(UpdateError::from_os(made.error()));
  }
  // Made under the partial body's name, which only a whole, checked copy
  // leaves; a partial body of the same content loses its validator, so it
  // is never continued from bytes it no longer holds.
  const fs::path body = install_layout::partial_body(install_dir, entry.sha256, mode);
  (void)os::remove_file(
      install_layout::partial_validator(install_dir, entry.sha256, mode));  // may be none
  auto copied = copy_checked(copy.from, body, entry, mode);
  if (!copied || !*copied) return copied;
  if (auto renamed =
          os::rename_replacing(body, install_layout::kept_body(install_dir, entry.sha256, mode));
      !renamed) {
    return std::unexpected(UpdateError::from_os(renamed.error()));
  }
  return true;
}

std::expected<void, UpdateError> stage_kept_bodies(const fs::path& install_dir,
                                                   const Manifest& manifest, const UpdatePlan& plan,
                                                   const CopyNote& note) {
  // What was staged before a failure goes back to be kept.
  auto failed = [&](UpdateError error) {
    return_staged_bodies(install_dir, manifest, plan);
    return std::unexpected(std::move(error));
  };
  // The first entry of each body takes the kept body; later ones copy the
  // staged file it became.
  std::unordered_map<BodyId, const Entry*, BodyIdHash> first_use;
  for (const Entry* entry : plan) {
    const os::FileMode mode = release_file_mode(*entry, manifest);
    auto staged = prepare_staged_path(install_dir, *entry);
    if (!staged) return failed(staged.error());
    auto [first, is_first] = first_use.try_emplace({entry->sha256, mode}, entry);
    if (is_first) {
      if (auto renamed = os::rename_replacing(
              install_layout::kept_body(install_dir, entry->sha256, mode), *staged);
          !renamed) {
        return failed(UpdateError::from_os(renamed.error()));
      }
      continue;
    }
    const Entry& from = *first->second;
    if (note) note(*entry, from);
    // Made again rather than held: a path for each of 100,000 files took
    // 34 MB.
    auto from_staged = prepare_staged_path(install_dir, from);
    if (!from_staged) return failed(from_staged.error());
    auto copied = copy_checked(*from_staged, *staged, *entry, mode);
    if (!copied) return failed(copied.error());
    if (!*copied) return failed(UpdateError::DownloadMismatch(entry->path));
  }
  return {};
}

}  // namespace qz
