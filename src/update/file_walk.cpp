#include "update/file_walk.h"

#include "platform/os.h"

namespace qz {

void collect_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<std::filesystem::path>& list,
                   std::vector<UnlistedDirectory>* unlisted) {
  auto names = os::list_directory(dir);
  if (!names) {
    if (unlisted) unlisted->push_back({dir.lexically_relative(root), names.error().text});
    return;
  }
  for (const std::filesystem::path& name : *names) {
    std::filesystem::path path = dir / name;
    // A link is an entry like a file: the switch never makes one in the
    // work directory, and walking into one could loop for ever or leave it.
    auto info = os::link_info(path);
    if (info && info->is_directory) {
      collect_files(root, path, list, unlisted);
    } else {
      list.push_back(path.lexically_relative(root));
    }
  }
}

}  // namespace qz
