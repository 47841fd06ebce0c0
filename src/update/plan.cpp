#include "update/plan.h"

#include "platform/os.h"
#include "update/digest.h"
#include "update/manifest_path.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

bool up_to_date(const Entry& entry, const fs::path& local, std::vector<HashedFile>* hashed) {
  auto info = os::file_info(local);
  if (!info) return false;
  // Files of another size need fetching anyway, so they are never read.
  if (info->size != entry.size) return false;
  auto digest = sha256_file(local);
  if (!digest) return false;
  bool matches = digest_matches(*digest, entry.sha256);
  if (hashed) hashed->push_back({&entry, std::move(*digest)});
  return matches;
}

}  // namespace

std::expected<UpdatePlan, UpdateError> plan_update(const Manifest& manifest,
                                                   const fs::path& install_dir,
                                                   std::vector<HashedFile>* hashed) {
  UpdatePlan plan;
  for (const Entry& entry : manifest.files) {
    auto accepted = check_manifest_path(entry.path);
    if (!accepted) return std::unexpected(accepted.error());
    if (!up_to_date(entry, join_manifest_path(install_dir, std::move(*accepted)), hashed)) {
      plan.push_back(&entry);
    }
  }
  return plan;
}

}  // namespace qz
