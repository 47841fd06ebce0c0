#include "release/build.h"

#include <unistd.h>

#include <system_error>

#include "fetch/http_agent.h"
#include "platform/os.h"
#include "platform/utf8.h"
#include "release/copied_files.h"
#include "release/game_folder.h"
#include "release/host_files.h"
#include "release/key_file.h"
#include "release/manifest_writer.h"
#include "release/published_names.h"
#include "release/published_release.h"
#include "release/release_diff.h"
#include "release/signing.h"
#include "update/manifest_path.h"
#include "update/release_format.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) {
  return os::path_to_display(path);
}

// The partial release: removed unless it was renamed into place.
class PartialRelease {
 public:
  explicit PartialRelease(fs::path path) : path_(std::move(path)) {}
  PartialRelease(const PartialRelease&) = delete;
  PartialRelease& operator=(const PartialRelease&) = delete;
  ~PartialRelease() {
    // Best effort: the build already failed and says why.
    if (!published_) (void)os::remove_directory_all(path_);
  }
  const fs::path& path() const { return path_; }
  void published() { published_ = true; }

 private:
  fs::path path_;
  bool published_ = false;
};

// `out` without a trailing separator, so that it has a name and a parent.
fs::path normal_out(fs::path out) {
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

bool inside(const fs::path& path, const fs::path& dir) {
  std::error_code error;
  fs::path a = fs::weakly_canonical(path, error);
  if (error) return false;
  fs::path b = fs::weakly_canonical(dir, error);
  if (error) return false;
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

}  // namespace

Checked<BuildResult> build_release(const BuildOptions& options) {
  const fs::path out = normal_out(options.out);
  std::error_code error;
  if (fs::symlink_status(out, error).type() != fs::file_type::not_found) {
    return problem(display(out) + " already exists; a release is never built over anything");
  }
  if (!fs::is_directory(options.from, error)) {
    return problem(display(options.from) + " is not a directory");
  }
  if (inside(out, options.from)) {
    return problem(display(out) + " is inside " + display(options.from) +
                   ", whose files it would publish");
  }
  if (!utf8::is_valid(options.version)) return problem("the version is not valid UTF-8");

  auto seed = read_key_file(options.key);
  if (!seed) return std::unexpected(std::move(seed.error()));

  // The previous release first: a build is not worth making when the
  // comparison asked for cannot be made.
  std::optional<Manifest> previous;
  if (options.against) {
    HttpAgent agent = new_http_agent();
    auto manifest = read_published_manifest(*options.against, agent);
    if (!manifest) {
      Problems problems = std::move(manifest.error());
      for (std::string& line : problems)
        line = "cannot compare: " + line;
      return std::unexpected(std::move(problems));
    }
    previous = std::move(*manifest);
  }

  auto files = gather_game_folder(options.from);
  if (!files) return std::unexpected(std::move(files.error()));
  bool game_found = false;
  for (const auto& file : *files)
    game_found = game_found || file.path == options.game;
  if (!game_found) {
    std::string hint;
    for (const auto& file : *files) {
      if (manifest_path_key(file.path, NameFolding::windows) ==
          manifest_path_key(options.game, NameFolding::windows)) {
        hint = " (there is " + file.path + "; paths are matched with letter case)";
      }
    }
    return problem("the game " + options.game + " is not among the files of " +
                   display(options.from) + hint);
  }

  fs::path parent = out.parent_path();
  if (!parent.empty()) {
    if (auto made = os::create_directories(parent); !made) {
      return problem("cannot create " + display(parent) + ": " + made.error().text);
    }
  }
  // Hidden, and named after the process so that two builds never share it.
  std::string partial_name = ".";
  partial_name += out.filename().string();
  partial_name += ".partial-";
  partial_name += std::to_string(::getpid());
  fs::path partial_path = parent / partial_name;
  if (auto made = host::create_new_directory(partial_path); !made) {
    return problem("cannot create " + display(partial_path) + ": " + made.error().text);
  }
  PartialRelease partial(partial_path);

  auto entries = copy_game_files(*files, partial.path(), options.show_progress);
  if (!entries) return std::unexpected(std::move(entries.error()));

  BuildResult result;
  result.manifest = Manifest{options.version, options.protocol, options.game, std::move(*entries)};
  for (const Entry& entry : result.manifest.files)
    result.bytes += entry.size;
  const std::string json = manifest_json(result.manifest);
  if (json.size() > kManifestByteCap) {
    return problem("the manifest would be " + std::to_string(json.size()) +
                   " bytes, more than the " + std::to_string(kManifestByteCap) +
                   " the launcher reads");
  }
  // What is published must be what the launcher reads: the same reader and
  // the same verification, before anything is renamed into place.
  auto reread = read_manifest_bytes(json);
  if (!reread)
    return problem("the launcher would refuse this manifest: " + reread.error().message());
  if (*reread != result.manifest) return problem("the manifest does not read back as written");
  result.public_key = public_key_text(*seed);
  const std::string signature = signature_file_text(json, *seed);
  if (!check_fetched_signature(json, signature, result.public_key)) {
    return problem("the signature does not verify under the key's own public key");
  }

  // The whole directory appears at `out` at once, by one rename that
  // never replaces anything.
  if (auto written = os::write_file(partial.path() / kSignatureName, signature); !written) {
    return problem("cannot write " + std::string(kSignatureName) + ": " + written.error().text);
  }
  if (auto written = os::write_file(partial.path() / kManifestName, json); !written) {
    return problem("cannot write " + std::string(kManifestName) + ": " + written.error().text);
  }
  if (auto renamed = host::rename_no_replace(partial.path(), out); !renamed) {
    return problem("cannot move the release to " + display(out) + ": " + renamed.error().text);
  }
  partial.published();

  if (previous) {
    result.diff_report =
        describe_diff(*previous, result.manifest, diff_releases(*previous, result.manifest));
  }
  return result;
}

}  // namespace qz::release
