// The names of a published release directory beside its files.
#pragma once

#include <string_view>

namespace qz::release {

inline constexpr std::string_view kManifestName = "manifest.json";
// The launcher fetches the signature at the manifest's URL with ".sig" added.
inline constexpr std::string_view kSignatureName = "manifest.json.sig";

}  // namespace qz::release
