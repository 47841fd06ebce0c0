// Every name the launcher uses in the install directory.
#pragma once

#include <filesystem>

#include "update/manifest_path.h"

namespace qz::install_layout {

std::filesystem::path installed_manifest(const std::filesystem::path& install_dir);
std::filesystem::path log_file(const std::filesystem::path& install_dir);
// The work directory ".update" and what it holds.
std::filesystem::path work_dir(const std::filesystem::path& install_dir);
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);
std::filesystem::path backup_dir(const std::filesystem::path& install_dir);
std::filesystem::path switch_marker(const std::filesystem::path& install_dir);
std::filesystem::path temp_installed_manifest(const std::filesystem::path& install_dir);

// Where an accepted path lives: in the install directory, staged, backed up.
std::filesystem::path target(const std::filesystem::path& install_dir, const AcceptedPath& path);
std::filesystem::path staged(const std::filesystem::path& install_dir, const AcceptedPath& path);
std::filesystem::path backup(const std::filesystem::path& install_dir, const AcceptedPath& path);

}  // namespace qz::install_layout
