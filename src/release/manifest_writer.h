// The manifest document the tool publishes.
#pragma once

#include <string>

#include "update/manifest.h"

namespace qz::release {

// The object form, one entry per line in the manifest's order, a line feed at
// the end; the same record always gives the same bytes.
std::string manifest_json(const Manifest& manifest);

}  // namespace qz::release
