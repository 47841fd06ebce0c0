#include "update/plan.h"

#include <vector>

#include "platform/os.h"
#include "platform/sha256.h"
#include "update/manifest_path.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferSize = 65536;

bool up_to_date(const Entry& entry, const fs::path& local) {
  auto info = os::file_info(local);
  if (!info) return false;
  // Files of another size need fetching anyway, so they are never read.
  if (info->size != entry.size) return false;
  auto digest = sha256_file(local);
  // Byte for byte: a manifest digest in capital letters never matches.
  return digest && *digest == entry.sha256;
}

}  // namespace

std::expected<UpdatePlan, UpdateError> plan_update(const Manifest& manifest,
                                                   const fs::path& install_dir) {
  UpdatePlan plan;
  for (const Entry& entry : manifest.files) {
    auto accepted = check_manifest_path(entry.path);
    if (!accepted) return std::unexpected(accepted.error());
    if (!up_to_date(entry, join_manifest_path(install_dir, std::move(*accepted)))) {
      plan.push_back(&entry);
    }
  }
  return plan;
}

std::optional<std::string> sha256_file(const fs::path& path) {
  auto file = os::ReadFile::open(path);
  if (!file) return std::nullopt;
  sha256::Hasher hasher;
  std::vector<std::byte> buffer(kReadBufferSize);
  for (;;) {
    auto count = file->read(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    hasher.update(std::span(buffer).first(*count));
  }
  auto digest = hasher.finish();
  if (!digest) return std::nullopt;
  return digest_to_text(*digest);
}

std::string digest_to_text(std::span<const std::byte, 32> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (std::byte byte : digest) {
    auto value = std::to_integer<unsigned>(byte);
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0xF]);
  }
  return text;
}

}  // namespace qz
