#include "update/plan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "update/digest.h"
#include "update/manifest_path.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

// SHA-256 runs at 0.5-2 GB/s a core; sixteen at once read faster than the
// fastest NVMe disk delivers, so more threads would only wait.
constexpr unsigned kMostHashingThreads = 16;

// Files are read at once where the disk has no seek penalty: one file per
// thread, a thread per core. A spinning disk, or one the system cannot name,
// reads one file after another.
unsigned hashing_threads(const fs::path& install_dir) {
  if (os::storage_seek_penalty(install_dir) != os::SeekPenalty::none) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMostHashingThreads);
}

}  // namespace

std::expected<UpdatePlan, UpdateError> plan_update(const Manifest& manifest,
                                                   const fs::path& install_dir,
                                                   std::vector<HashedFile>* hashed) {
  // Every path is checked, in order, before any file is read; only files of
  // the entry's size are read, since the others need fetching anyway.
  std::vector<std::size_t> sized;  // entries whose file has the entry's size
  std::vector<fs::path> locals;    // their local paths, in the same order
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const Entry& entry = manifest.files[i];
    auto accepted = check_manifest_path(entry.path);
    if (!accepted) return std::unexpected(accepted.error());
    fs::path local = join_manifest_path(install_dir, std::move(*accepted));
    auto info = os::file_info(local);
    if (!info || info->size != entry.size) continue;
    sized.push_back(i);
    locals.push_back(std::move(local));
  }

  std::vector<std::optional<std::string>> digests =
      sha256_files(locals, locals.empty() ? 1 : hashing_threads(install_dir));
  std::vector<bool> up_to_date(manifest.files.size(), false);
  for (std::size_t k = 0; k < sized.size(); ++k) {
    if (!digests[k]) continue;
    const Entry& entry = manifest.files[sized[k]];
    up_to_date[sized[k]] = digest_matches(*digests[k], entry.sha256);
    if (hashed) hashed->push_back({&entry, std::move(*digests[k])});
  }

  UpdatePlan plan;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (!up_to_date[i]) plan.push_back(&manifest.files[i]);
  }
  return plan;
}

}  // namespace qz
