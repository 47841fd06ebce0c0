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
// `.update`: the launcher would overwrite or remove it on every run, so it
// would be fetched again each time) or that the manifest, its signature and
// the block indexes take beside the release files; compared as Windows compares names.
[[nodiscard]] std::optional<std::string> reserved_name_problem(std::string_view path);

}  // namespace qz::release
