#include "update/manifest_path.h"

#include "platform/os.h"

namespace qz {

std::expected<AcceptedPath, UpdateError> check_manifest_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(UpdateError::UnsafePath(std::string(path))); };
  if (path.empty()) return refuse();
  // A NUL cuts the path short where the system reads it, so the path the
  // check passed would not be the one that is used.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return refuse();
  const std::vector<std::string_view> segments = split_manifest_path(path);
  // Empty or "." segments are harmless after the first: the path still
  // starts with an ordinary name.
  if (segments.front().empty() || segments.front() == ".") return refuse();
  for (std::string_view segment : segments) {
    if (segment == "..") return refuse();
  }
  // The one text the conversion refuses (a NUL) is refused above already.
  auto relative = os::path_from_utf8(path);
  if (!relative) return refuse();
  return AcceptedPath(std::string(path), std::move(*relative));
}

std::filesystem::path join_manifest_path(const std::filesystem::path& directory,
                                         AcceptedPath path) {
  // An accepted path has no root and no drive, so operator/ always appends.
  return directory / path.relative();
}

std::vector<std::string_view> split_manifest_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> named_segments(std::string_view path) {
  std::vector<std::string_view> named;
  for (std::string_view segment : split_manifest_path(path)) {
    if (!segment.empty() && segment != ".") named.push_back(segment);
  }
  return named;
}

std::string manifest_path_key(std::string_view path, NameFolding folding) {
  std::string key;
  for (std::string_view segment : named_segments(path)) {
    if (!key.empty()) key.push_back('/');
    key.append(segment);
  }
  // Where the file system ignores letter case, two paths that differ only in
  // case name one file: they must have one key, or a release that only
  // changes a path's case would move its file aside and delete it.
  return fold_name_case(key, folding);
}

}  // namespace qz
