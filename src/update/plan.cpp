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
  for (const Entry& entry : manifest.files) {
    if (auto accepted = check_manifest_path(entry.path); !accepted) {
      return std::unexpected(accepted.error());
    }
  }

  std::vector<std::optional<sha256::Digest>> digests = sha256_files(
      manifest.files.size(),
      [&](std::size_t i) {
        // Checked above; the path is made again here, on the hashing thread.
        return join_manifest_path(install_dir, *check_manifest_path(manifest.files[i].path));
      },
      [&](std::size_t i) { return manifest.files[i].size; },
      manifest.files.empty() ? 1 : hashing_threads(install_dir));
  std::vector<bool> up_to_date(manifest.files.size(), false);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (!digests[i]) continue;
    const Entry& entry = manifest.files[i];
    std::string text = digest_to_text(*digests[i]);
    up_to_date[i] = digest_matches(text, entry.sha256);
    if (hashed && !up_to_date[i]) hashed->push_back({&entry, std::move(text)});
  }

  UpdatePlan plan;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (!up_to_date[i]) plan.push_back(&manifest.files[i]);
  }
  return plan;
}

}  // namespace qz
