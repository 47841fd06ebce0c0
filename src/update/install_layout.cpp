#include "update/install_layout.h"

namespace qz::install_layout {
namespace fs = std::filesystem;

fs::path installed_manifest(const fs::path& install_dir) {
  return install_dir / "installed.json";
}
fs::path log_file(const fs::path& install_dir) {
  return install_dir / "launcher.log";
}
fs::path work_dir(const fs::path& install_dir) {
  return install_dir / ".update";
}
fs::path staging_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "new";
}
fs::path backup_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "old";
}
fs::path switch_marker(const fs::path& install_dir) {
  return work_dir(install_dir) / "swapping";
}
fs::path temp_installed_manifest(const fs::path& install_dir) {
  return work_dir(install_dir) / "installed.json";
}

fs::path target(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(install_dir, path);
}
fs::path staged(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(staging_dir(install_dir), path);
}
fs::path backup(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(backup_dir(install_dir), path);
}

}  // namespace qz::install_layout
