#include "update/file_walk.h"

#include "platform/os.h"

namespace qz {

void collect_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<std::filesystem::path>& list) {
  auto names = os::list_directory(dir);
  if (!names) return;
  for (const std::filesystem::path& name : *names) {
    std::filesystem::path path = dir / name;
    auto info = os::file_info(path);
    if (info && info->is_directory) {
      collect_files(root, path, list);
    } else {
      list.push_back(path.lexically_relative(root));
    }
  }
}

}  // namespace qz
