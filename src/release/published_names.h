// The names of a published release directory beside its files.
#pragma once

#include <string>
#include <string_view>

#include "update/release_format.h"

namespace qz::release {

inline constexpr std::string_view kManifestName = "manifest.json";
// Where a launcher looks for the signature of kManifestName.
inline const std::string kSignatureName = signature_location(kManifestName);

}  // namespace qz::release
