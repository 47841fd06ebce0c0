// `qz-release build`: a game folder in, a signed release directory out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "release/passphrase.h"
#include "release/problems.h"
#include "update/manifest.h"

namespace qz::release {

struct BuildOptions {
  std::filesystem::path from;
  std::string version;
  std::string game;
  std::uint32_t protocol = 1;
  std::filesystem::path key;
  PassphraseSource passphrase;
  std::filesystem::path out;
  // A published release (directory, manifest file or URL) to compare with.
  std::optional<std::string> against;
  // --exclude patterns: what matches is left out of the release.
  std::vector<std::string> excludes;
  bool show_progress = false;
};

struct BuildResult {
  Manifest manifest;
  std::uint64_t bytes = 0;
  std::string public_key;
  // The comparison with `against`, when one was asked for.
  std::optional<std::string> diff_report;
  // What the exclude patterns left out of the folder.
  std::vector<std::string> left_out;
};

// Builds into a fresh hidden sibling of `out` and renames it onto `out` only
// when complete: files copied with their digests, manifest.json read back
// with the launcher's reader, manifest.json.sig checked with the launcher's
// verification. On failure nothing is left at `out` or beside it, and every
// problem found is returned, one line each.
[[nodiscard]] Checked<BuildResult> build_release(const BuildOptions& options);

}  // namespace qz::release
