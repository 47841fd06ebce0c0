#include "release/game_folder.h"

#include <algorithm>
#include <system_error>

#include "platform/os.h"
#include "platform/utf8.h"
#include "release/published_names.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/release_format.h"
#include "update/windows_names.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

// A file name as the UTF-8 text of a manifest path (bytes as they are on
// POSIX, whatever they hold; converted from UTF-16 on Windows).
std::string name_text(const fs::path& name) {
  std::u8string text = name.u8string();
  return {text.begin(), text.end()};
}

std::string kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return "of an unknown kind";
  }
}

// `path` lies at or below `dir`; both are canonical.
bool inside(const fs::path& path, const fs::path& dir) {
  auto [end, _] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return end == dir.end();
}

// A file by its identity, under its path relative to the folder.
struct NamedFile {
  std::string relative;
  os::FileIdentity identity;
};

struct Walk {
  fs::path root;
  // The folder with every link resolved, for where links lead.
  fs::path canonical_root;
  const SigningKeyMark* key = nullptr;
  std::optional<os::FileIdentity> passphrase_file;
  const std::vector<ExcludePattern>* excludes = nullptr;
  // Which of `excludes` left something out.
  std::vector<bool> matched;
  std::vector<std::string> problems;
  std::vector<GameFile> files;
  std::vector<std::string> left_out;
  // The entries left out, unlooked-at unless a file to publish has more
  // than one name: then one of them may be a hard link to it.
  std::vector<std::pair<fs::path, std::string>> left_out_entries;
  // Files to publish that have more than one name.
  std::vector<NamedFile> many_named;
};

bool excluded(const Walk& walk, std::string_view relative, bool is_directory) {
  for (const ExcludePattern& pattern : *walk.excludes) {
    if (pattern.matches(relative, is_directory)) return true;
  }
  return false;
}

// As excluded(), and marks every pattern that leaves the entry out.
bool left_out_by_patterns(Walk& walk, std::string_view relative, bool is_directory) {
  bool out = false;
  for (std::size_t i = 0; i < walk.excludes->size(); ++i) {
    if ((*walk.excludes)[i].matches(relative, is_directory)) {
      walk.matched[i] = true;
      out = true;
    }
  }
  return out;
}

// One link or regular file of the folder, under its relative path.
// `relative` (a file) or a directory on its way is excluded.
bool excluded_with_directories(const Walk& walk, std::string_view relative) {
  if (excluded(walk, relative, false)) return true;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (excluded(walk, relative.substr(0, slash), true)) return true;
  }
  return false;
}

void take_file(Walk& walk, std::string relative, const fs::path& path, bool is_link) {
  if (!utf8::is_valid(relative)) {
    walk.problems.push_back(utf8::to_valid_utf8(relative) +
                            ": the name is not valid UTF-8, which a manifest cannot hold");
    return;
  }
  if (auto accepted = check_manifest_path(relative); !accepted) {
    walk.problems.push_back(accepted.error().message() +
                            " (the launcher refuses '\\' and ':' in names)");
    return;
  }
  if (auto reason = windows_name_problem(relative)) {
    walk.problems.push_back(printable(relative) + ": " + *reason);
    return;
  }
  if (auto reason = reserved_name_problem(relative)) {
    walk.problems.push_back(relative + ": " + *reason);
    return;
  }
  if (is_link) {
    // Where the link leads, every link on the way resolved; a link inside
    // the folder to a file inside it publishes that file under the link's
    // name, anything else would publish what is not the game's.
    std::error_code error;
    fs::path target = fs::canonical(path, error);
    if (error) {
      walk.problems.push_back(relative + ": a link that leads nowhere (" + error.message() + ")");
      return;
    }
    if (!inside(target, walk.canonical_root)) {
      walk.problems.push_back(relative + ": a link that leads outside the folder, to " +
                              os::path_to_display(target) +
                              "; only links to files inside the folder are published");
      return;
    }
    // A link must not publish what an exclude pattern keeps back.
    std::string inner = target.lexically_relative(walk.canonical_root).generic_string();
    if (excluded_with_directories(walk, inner)) {
      walk.problems.push_back(relative + ": a link to " + inner + ", which --exclude leaves out");
      return;
    }
  }
  // Opened without waiting and judged by what was opened, so that nothing
  // swapped in since the listing is taken for the file listed.
  auto file = os::ReadFile::open_regular(path);
  if (!file) {
    if (file.error().code == 0) {
      walk.problems.push_back(relative + (is_link ? ": a link to" : ":") +
                              " something that is not a regular file");
    } else {
      walk.problems.push_back("cannot read " + relative + ": " + file.error().text);
    }
    return;
  }
  auto info = file->info();
  if (!info) {
    walk.problems.push_back("cannot read " + relative + ": " + info.error().text);
    return;
  }
  if (info->made_by_system) {
    walk.problems.push_back(relative +
                            ": a file that the system makes up as it is read (such as "
                            "/proc), never published");
    return;
  }
  if (walk.passphrase_file && info->identity == *walk.passphrase_file) {
    walk.problems.push_back(
        relative +
        (is_link ? ": a link to the passphrase file given with --passphrase-file"
                 : ": the passphrase file given with --passphrase-file (or a hard link to it)") +
        ", never published");
    return;
  }
  if (walk.key && info->identity == walk.key->identity) {
    walk.problems.push_back(relative +
                            (is_link
                                 ? ": a link to the signing key given with --key"
                                 : ": the signing key given with --key (or a hard link to it)") +
                            ", never published");
    return;
  }
  if (info->size > kFileByteCap) {
    walk.problems.push_back(relative + ": " + std::to_string(info->size) +
                            " bytes, more than the " + std::to_string(kFileByteCap) +
                            " the launcher fetches for one file");
    return;
  }
  if (info->links > 1) walk.many_named.push_back({relative, info->identity});
  walk.files.push_back({std::move(relative), path, info->size, info->identity});
}

// The files below a left-out entry that have more than one name, by
// identity: links are not followed, and nothing is read.
void identify_left_out(const fs::path& path, const std::string& relative,
                       std::vector<NamedFile>& found) {
  std::error_code error;
  fs::file_type type = fs::symlink_status(path, error).type();
  if (error) return;  // best effort: gone, or hidden from this user
  if (type == fs::file_type::directory) {
    auto names = os::list_directory(path);
    if (!names) return;  // best effort, as above
    for (const fs::path& name : *names)
      identify_left_out(path / name, relative + "/" + name_text(name), found);
  } else if (type == fs::file_type::regular) {
    auto file = os::ReadFile::open_regular(path);
    if (!file) return;  // best effort, as above
    auto info = file->info();
    if (info && info->links > 1) found.push_back({relative, info->identity});
  }
}

// A file to publish that is, by another name, a file left out: the
// pattern was meant to keep its bytes back.
void refuse_hard_links_to_left_out(Walk& walk) {
  if (walk.many_named.empty()) return;
  std::vector<NamedFile> left_out;
  for (const auto& [path, relative] : walk.left_out_entries)
    identify_left_out(path, relative, left_out);
  for (const NamedFile& file : walk.many_named) {
    auto same = std::find_if(left_out.begin(), left_out.end(), [&](const NamedFile& other) {
      return other.identity == file.identity;
    });
    if (same != left_out.end()) {
      walk.problems.push_back(file.relative + ": the same file as " + printable(same->relative) +
                              " (a hard link), which --exclude leaves out");
    }
  }
}

void walk_directory(Walk& walk, const fs::path& dir, const std::string& prefix) {
  auto names = os::list_directory(dir);
  if (!names) {
    // A directory left out would publish a release without its files.
    walk.problems.push_back("cannot list " + utf8::to_valid_utf8(prefix) + ": " +
                            names.error().text);
    return;
  }
  for (const fs::path& name : *names) {
    fs::path path = dir / name;
    std::string relative = prefix.empty() ? name_text(name) : prefix + "/" + name_text(name);
    std::error_code error;
    // The entry itself: a link is judged as a link, never walked into.
    fs::file_type type = fs::symlink_status(path, error).type();
    if (error) {
      walk.problems.push_back("cannot read " + utf8::to_valid_utf8(relative) + ": " +
                              error.message());
    } else if (left_out_by_patterns(walk, relative, type == fs::file_type::directory)) {
      walk.left_out.push_back(printable(relative) + (type == fs::file_type::directory ? "/" : ""));
      walk.left_out_entries.emplace_back(path, relative);
    } else if (type == fs::file_type::directory) {
      walk_directory(walk, path, relative);
    } else if (type == fs::file_type::regular || type == fs::file_type::symlink) {
      take_file(walk, std::move(relative), path, type == fs::file_type::symlink);
    } else {
      walk.problems.push_back(utf8::to_valid_utf8(relative) + ": " + kind_of(type) +
                              ", not a regular file or a directory");
    }
  }
}

}  // namespace

Checked<GameFolder> gather_game_folder(const fs::path& dir, const FolderRules& rules) {
  std::error_code error;
  Walk walk;
  walk.root = dir;
  walk.key = rules.key;
  walk.passphrase_file = rules.passphrase_file;
  walk.excludes = &rules.excludes;
  walk.matched.assign(rules.excludes.size(), false);
  walk.canonical_root = fs::canonical(dir, error);
  if (error || !fs::is_directory(walk.canonical_root, error)) {
    return std::unexpected(
        std::vector<std::string>{os::path_to_display(dir) + " is not a directory"});
  }
  walk_directory(walk, dir, "");
  refuse_hard_links_to_left_out(walk);
  // In path order, so that the same folder always gives the same report.
  std::sort(walk.problems.begin(), walk.problems.end());
  std::sort(walk.files.begin(), walk.files.end(),
            [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  std::vector<std::string>& problems = walk.problems;
  std::vector<std::string> paths;
  for (const GameFile& file : walk.files)
    paths.push_back(file.path);
  for (const WindowsNameClash& clash : windows_name_clashes(paths))
    problems.push_back(describe_clash(clash));

  if (!problems.empty()) return std::unexpected(std::move(problems));
  std::sort(walk.left_out.begin(), walk.left_out.end());
  std::vector<std::string> unmatched;
  for (std::size_t i = 0; i < rules.excludes.size(); ++i) {
    if (!walk.matched[i]) unmatched.push_back(rules.excludes[i].text());
  }
  return GameFolder{std::move(walk.files), std::move(walk.left_out), std::move(unmatched)};
}

}  // namespace qz::release
