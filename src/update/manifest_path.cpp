#include "update/manifest_path.h"

#include "platform/os.h"

namespace qz {

std::expected<AcceptedPath, UpdateError> check_manifest_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(UpdateError::UnsafePath(std::string(path))); };
  if (path.empty()) return refuse();
  if (path.find_first_of("\\:") != std::string_view::npos) return refuse();
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // Empty or "." segments are harmless after the first: the path still
    // starts with an ordinary name.
    if (first && (segment.empty() || segment == ".")) return refuse();
    if (segment == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return AcceptedPath(std::string(path));
}

std::filesystem::path join_manifest_path(const std::filesystem::path& directory,
                                         AcceptedPath path) {
  // An accepted path has no root and no drive, so operator/ always appends.
  return directory / os::path_from_utf8(path.text());
}

}  // namespace qz
