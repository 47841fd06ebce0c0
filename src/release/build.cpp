#include "release/build.h"

#include <system_error>

#include "fetch/http_agent.h"
#include "platform/os.h"
#include "platform/utf8.h"
#include "release/block_indexes.h"
#include "release/copied_files.h"
#include "release/game_folder.h"
#include "release/host_files.h"
#include "release/key_file.h"
#include "release/manifest_writer.h"
#include "release/patch_sources.h"
#include "release/published_names.h"
#include "release/published_release.h"
#include "release/release_diff.h"
#include "release/secret.h"
#include "release/signing.h"
#include "update/digest.h"
#include "update/release_format.h"
#include "update/windows_names.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) {
  return os::path_to_display(path);
}

// The partial release: removed unless it was renamed into place, also when
// the build is stopped by Ctrl-C or a kill that can be caught.
class PartialRelease {
 public:
  explicit PartialRelease(fs::path path) : path_(std::move(path)), interrupt_guard_(path_) {}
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
  host::RemovedOnInterrupt interrupt_guard_;
  bool published_ = false;
};

// The hidden name of a build's partial release beside `out`, up to the id of
// the building process: ".NAME.partial-PLACE-", where PLACE tells where that
// id names one process (16 hex digits of a digest of process_place()), or
// ".NAME.partial-" where the system does not say.
std::string partial_prefix(const fs::path& out) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // "literal" + string.
  std::string prefix = ".";
  prefix += out.filename().string();
  prefix += ".partial-";
  if (std::string place = host::process_place(); !place.empty()) {
    prefix += sha256_text(place).substr(0, 16);
    prefix += "-";
  }
  return prefix;
}

// Partial releases left by builds of `out` that no longer run (killed
// without a chance to clean up, or cut off by a power loss): of this user
// on this machine (and PID namespace) only, where a process id that does
// not run proves the build gone. Another machine's build on a shared file
// system, or another container's, may run under an id that is free here.
void remove_stale_partials(const fs::path& out) {
  if (host::process_place().empty()) return;  // no id here proves anything
  const fs::path parent = out.parent_path();
  const std::string prefix = partial_prefix(out);
  auto names = os::list_directory(parent.empty() ? fs::path(".") : parent);
  if (!names) return;  // nothing to clean where nothing can be listed
  for (const fs::path& name : *names) {
    std::string text = name.string();
    if (!text.starts_with(prefix)) continue;
    std::string id = text.substr(prefix.size());
    if (id.empty() || id.size() > 19 || id.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::uint64_t process = std::stoull(id);
    if (process == host::current_process_id() || host::process_is_running(process)) continue;
    // Best effort: a partial release that stays is hidden and harms nothing.
    (void)os::remove_directory_all(parent / name);
  }
}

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

// What marks the signing key's file, read again apart from the key reader
// (which keeps nothing but the seed). Only its digest and the public key
// are kept.
Checked<SigningKeyMark> mark_signing_key(const fs::path& key, const SecretSeed& seed) {
  // The key reader has refused larger files already.
  constexpr std::size_t kLimit = kKeyFileLimit;
  auto file = os::ReadFile::open_regular(key);
  if (!file) return problem("cannot read key file " + display(key) + ": " + file.error().text);
  auto info = file->info();
  if (!info) return problem("cannot read key file " + display(key) + ": " + info.error().text);
  SecretBytes bytes(kLimit + 1);
  auto size = file->read_full(bytes.span());
  if (!size) return problem("cannot read key file " + display(key) + ": " + size.error().text);
  bytes.shrink(*size);
  return SigningKeyMark{info->identity, *size, sha256_text(bytes.text()), public_key_text(seed)};
}

// The file named by --passphrase-file, when there is one to find.
std::optional<os::FileIdentity> passphrase_file_identity(const PassphraseSource& source) {
  if (!source.file) return std::nullopt;
  auto file = os::ReadFile::open_regular(*source.file);
  if (!file) return std::nullopt;  // then no file of the folder is it either
  auto info = file->info();
  if (!info) return std::nullopt;  // as above: nothing to compare with
  return info->identity;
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
  if (auto reason = version_problem(options.version)) return problem(printable(*reason));

  auto seed = read_key_file(options.key, options.passphrase);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto key_mark = mark_signing_key(options.key, *seed);
  if (!key_mark) return std::unexpected(std::move(key_mark.error()));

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

  FolderRules rules{&*key_mark, passphrase_file_identity(options.passphrase), {}};
  for (const std::string& pattern : options.excludes)
    rules.excludes.emplace_back(pattern);
  auto folder = gather_game_folder(options.from, rules);
  if (!folder) return std::unexpected(std::move(folder.error()));
  for (const std::string& pattern : folder->unmatched_excludes) {
    warn("--exclude " + printable(pattern) + " matches nothing in " + display(options.from) +
         " (patterns match letter case exactly)");
  }
  const std::vector<GameFile>* files = &folder->files;
  const std::string game = with_forward_separators(options.game);
  bool game_found = false;
  for (const auto& file : *files)
    game_found = game_found || file.path == game;
  if (!game_found) {
    std::string hint;
    for (const auto& file : *files) {
      if (windows_path_key(file.path) == windows_path_key(game)) {
        hint = " (there is " + file.path + "; paths are matched with letter case)";
      }
    }
    return problem("the game " + game + " is not among the files of " + display(options.from) +
                   hint);
  }

  fs::path parent = out.parent_path();
  if (!parent.empty()) {
    if (auto made = os::create_directories(parent); !made) {
      return problem("cannot create " + display(parent) + ": " + made.error().text);
    }
  }
  remove_stale_partials(out);
  // Hidden, and named after the process so that two builds never share it.
  std::string partial_name = partial_prefix(out) + std::to_string(host::current_process_id());
  fs::path partial_path = parent / partial_name;
  if (auto made = host::create_new_directory(partial_path); !made) {
    return problem("cannot create " + display(partial_path) + ": " + made.error().text);
  }
  PartialRelease partial(partial_path);

  auto entries = copy_game_files(*files, partial.path(), &*key_mark, options.show_progress);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Indexed from the copies, whose digests the manifest lists; a file the
  // previous release has already keeps the index published with it.
  HttpAgent agent = new_http_agent();
  PreviousIndex previous_index;
  if (previous) {
    previous_index = [&](const Entry& entry) -> std::optional<std::string> {
      bool held = std::any_of(previous->files.begin(), previous->files.end(), [&](const Entry& e) {
        return e.size == entry.size && digest_matches(entry.sha256, e.sha256);
      });
      if (!held) return std::nullopt;
      auto bytes = read_published_index(*options.against, entry, agent);
      if (!bytes) return std::nullopt;  // then the file is indexed here
      return std::move(*bytes);
    };
  }
  if (auto indexed = write_block_indexes(partial.path(), *entries, previous_index); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }

  BuildResult result;
  result.manifest = Manifest{options.version, options.protocol, game, std::move(*entries)};
  result.left_out = std::move(folder->left_out);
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
    ReleaseDiff diff = diff_releases(*previous, result.manifest);
    PublishedPatchSources sources(*options.against, display(out), agent);
    // The release is out already: a comparison that cannot be made is
    // reported without undoing it.
    if (auto counted = count_patches(diff, sources); !counted) {
      for (const std::string& line : counted.error())
        warn("cannot count patches: " + line);
    }
    result.diff_report = describe_diff(*previous, result.manifest, diff);
  }
  return result;
}

}  // namespace qz::release
