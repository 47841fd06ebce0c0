#include "update/cleanup.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/partial_body.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

std::string join_segments(const std::vector<std::string_view>& segments) {
  std::string joined;
  for (std::string_view segment : segments) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(segment);
  }
  return joined;
}

// The file name with its extension replaced: everything after the last dot,
// when the name has a dot other than as its first character; otherwise the
// name has no extension and one is appended.
std::string with_extension(std::string_view name, std::string_view extension) {
  std::size_t dot = name.rfind('.');
  std::string replaced(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
  replaced.push_back('.');
  replaced.append(extension);
  return replaced;
}

}  // namespace

void remove_leftover_siblings(const std::filesystem::path& install_dir, const Manifest& manifest) {
  const NameFolding folding = os::native_name_folding();
  // The keys of every listed path, made only once a leftover is found: an
  // install without any (nearly every start) is spared 30,000 keys.
  std::optional<std::unordered_set<std::string>> listed;
  auto is_listed = [&](const std::string& path) {
    if (!listed) {
      listed.emplace();
      for (const Entry& entry : manifest.files)
        listed->insert(manifest_path_key(entry.path, folding));
    }
    return listed->contains(manifest_path_key(path, folding));
  };

  // The keys of the names ending in ".old" or ".part" in each directory that
  // holds a listed file, each directory listed once: trying to remove both
  // names of every file cost two failing calls a file, as many calls as
  // reading the files took in an up-to-date start of 30,000 files.
  std::unordered_map<std::string, std::unordered_set<std::string>> leftovers;
  // As keys fold them (Windows folds to capitals).
  const std::string old_suffix = manifest_path_key("x.old", folding).substr(1);
  const std::string part_suffix = manifest_path_key("x.part", folding).substr(1);
  auto leftovers_in = [&](const std::string& dir) -> const std::unordered_set<std::string>& {
    auto [found, inserted] = leftovers.try_emplace(dir);
    if (!inserted) return found->second;
    fs::path path = install_dir;
    if (!dir.empty()) {
      auto accepted = check_manifest_path(dir);
      if (!accepted) return found->second;
      path = install_layout::target(install_dir, *accepted);
    }
    // Clean-up: a directory that cannot be listed has nothing removed.
    if (auto names = os::list_directory(path)) {
      for (const fs::path& name : *names) {
        std::string key = manifest_path_key(os::path_to_display(name), folding);
        if (key.ends_with(old_suffix) || key.ends_with(part_suffix)) {
          found->second.insert(std::move(key));
        }
      }
    }
    return found->second;
  };

  for (const Entry& entry : manifest.files) {
    if (!check_manifest_path(entry.path)) continue;
    std::vector<std::string_view> parts = named_segments(entry.path);
    // An accepted path always starts with an ordinary name.
    if (parts.empty()) continue;
    const std::string_view name = parts.back();
    parts.pop_back();
    const std::string dir = join_segments(parts);
    // Nearly always empty: no sibling's name is made. (The map's nodes stay
    // where they are as it grows.)
    const std::unordered_set<std::string>& found = leftovers_in(dir);
    if (found.empty()) continue;
    for (std::string_view extension : {"old", "part"}) {
      std::string sibling_name = with_extension(name, extension);
      if (!found.contains(manifest_path_key(sibling_name, folding))) continue;
      std::string sibling = dir.empty() ? sibling_name : dir + "/" + sibling_name;
      if (is_listed(sibling)) continue;
      // Formed from accepted components and a plain name, so it passes; it is
      // checked all the same because it becomes a file path.
      auto accepted = check_manifest_path(sibling);
      if (!accepted) continue;
      // Clean-up: a sibling that is a directory or cannot be removed is left
      // as it is.
      (void)os::remove_file(install_layout::target(install_dir, *accepted));
    }
  }
}

void remove_unneeded_partials(const fs::path& install_dir, const Manifest& manifest,
                              std::span<const Entry* const> plan) {
  const fs::path dir = install_layout::partial_dir(install_dir);
  auto names = os::list_directory(dir);
  if (!names) return;  // clean-up: no directory, or one that cannot be read
  std::unordered_set<std::string> needed;
  for (const Entry* entry : plan) {
    os::FileMode mode = release_file_mode(*entry, manifest);
    needed.insert(install_layout::partial_body_name(entry->sha256, mode));
    needed.insert(install_layout::partial_validator_name(entry->sha256, mode));
    needed.insert(install_layout::kept_body_name(entry->sha256, mode));
  }
  for (const fs::path& name : *names) {
    if (needed.contains(os::path_to_display(name))) continue;
    const fs::path path = dir / name;
    // Clean-up: a file goes; anything else that was put there goes whole.
    if (!os::remove_file(path)) (void)os::remove_directory_all(path);
  }
}

}  // namespace qz
