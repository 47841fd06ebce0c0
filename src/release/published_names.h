// The names of a published release directory beside its files, and the
// names no release file may take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/release_format.h"

namespace qz::release {

inline constexpr std::string_view kManifestName = "manifest.json";
// Where a launcher looks for the signature of kManifestName.
inline const std::string kSignatureName = signature_location(kManifestName);

// Why a release file cannot stand at `path`, when its first name is one the
// launcher keeps in the install directory (`installed.json`, `launcher.log`,
// `launcher.lock`, `.update`: the launcher would overwrite or remove it on every run, so it
// would be fetched again each time) or that the manifest, its signature and
// the block indexes take beside the release files; compared as Windows compares names.
[[nodiscard]] std::optional<std::string> reserved_name_problem(std::string_view path);

// A path in the game folder as a publisher types it (`--game`, `--exclude`),
// with every '\' read as '/'. On every system: no release file can hold a
// '\' in its name (the launcher's path rule refuses it), so there it can
// only be the Windows separator, and a command line works on both systems.
[[nodiscard]] std::string with_forward_separators(std::string text);

}  // namespace qz::release
