#include "release/game_folder.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/os.h"
#include "platform/utf8.h"
#include "release/published_names.h"
#include "update/file_walk.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/release_format.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

// The key under which a player's Windows keeps a file, wherever the release
// is built: its file systems ignore letter case.
std::string windows_name_key(std::string_view path) {
  return manifest_path_key(path, NameFolding::windows);
}

std::string first_segment(std::string_view path) {
  return std::string(path.substr(0, path.find('/')));
}

// Top-level names that a release file must not take, case-insensitively
// since players run the game on Windows: the launcher's own files (a release
// file there would be overwritten or removed on every run, so it would be
// fetched again each time) and the manifest and its signature beside the
// release files.
std::vector<std::pair<std::string, std::string>> reserved_names() {
  const fs::path none;
  return {
      {install_layout::installed_manifest(none).generic_string(), "the launcher's own file"},
      {install_layout::log_file(none).generic_string(), "the launcher's own file"},
      {install_layout::work_dir(none).generic_string(), "the launcher's work directory"},
      {std::string(kManifestName), "the release's manifest"},
      {std::string(kSignatureName), "the release's manifest signature"},
  };
}

}  // namespace

Checked<std::vector<GameFile>> gather_game_folder(const fs::path& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    return std::unexpected(
        std::vector<std::string>{os::path_to_display(dir) + " is not a directory"});
  }
  std::vector<fs::path> found;
  std::vector<UnlistedDirectory> unlisted;
  collect_files(dir, dir, found, &unlisted);
  std::vector<std::pair<std::string, fs::path>> walk;
  for (const fs::path& relative : found)
    walk.emplace_back(relative.generic_string(), dir / relative);
  // In path order, so that the same folder always gives the same report.
  std::sort(walk.begin(), walk.end());

  std::vector<std::string> problems;
  // A directory left out would publish a release without its files.
  for (const auto& directory : unlisted) {
    problems.push_back("cannot list " + utf8::to_valid_utf8(directory.path.generic_string()) +
                       ": " + directory.reason);
  }
  const auto reserved = reserved_names();

  std::vector<GameFile> files;
  for (auto& [relative, path] : walk) {
    if (!utf8::is_valid(relative)) {
      problems.push_back(utf8::to_valid_utf8(relative) +
                         ": the name is not valid UTF-8, which a manifest cannot hold");
      continue;
    }
    // Links are followed: a link to a file publishes the file.
    if (!fs::is_regular_file(path, error)) {
      problems.push_back(relative + ": not a regular file");
      continue;
    }
    if (auto accepted = check_manifest_path(relative); !accepted) {
      problems.push_back(accepted.error().message() +
                         " (the launcher refuses '\\' and ':' in names)");
      continue;
    }
    std::string top = windows_name_key(first_segment(relative));
    auto clash = std::find_if(reserved.begin(), reserved.end(), [&](const auto& name) {
      return windows_name_key(name.first) == top;
    });
    if (clash != reserved.end()) {
      problems.push_back(relative + ": " + clash->first + " is the name of " + clash->second);
      continue;
    }
    std::uint64_t size = fs::file_size(path, error);
    if (error) {
      problems.push_back("cannot read " + relative + ": " + error.message());
      continue;
    }
    if (size > kFileByteCap) {
      problems.push_back(relative + ": " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(kFileByteCap) + " the launcher fetches for one file");
      continue;
    }
    files.push_back({std::move(relative), std::move(path), size});
  }

  // Windows keeps one file per name whatever its letter case, and a file and
  // a directory cannot share a name either.
  std::map<std::string, std::string> file_keys;
  std::map<std::string, std::string> directory_keys;
  for (const auto& file : files) {
    for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
         slash = file.path.find('/', slash + 1)) {
      std::string directory = file.path.substr(0, slash);
      directory_keys.emplace(windows_name_key(directory), directory);
    }
  }
  for (const auto& file : files) {
    std::string key = windows_name_key(file.path);
    auto [it, fresh] = file_keys.emplace(key, file.path);
    if (!fresh) {
      problems.push_back(it->second + " and " + file.path +
                         " differ only in letter case: one file on Windows");
    }
    if (auto directory = directory_keys.find(key); directory != directory_keys.end()) {
      problems.push_back(file.path + " and the directory " + directory->second +
                         " differ only in letter case: one name on Windows");
    }
  }

  if (!problems.empty()) return std::unexpected(std::move(problems));
  return files;
}

}  // namespace qz::release
