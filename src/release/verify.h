// The check of a published release as a player's launcher would make it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fetch/http_agent.h"
#include "release/problems.h"

namespace qz::release {

struct VerifyReport {
  // Every problem found, one line each; empty when a launcher that trusts
  // the key would install the release.
  Problems problems;
  std::optional<std::string> version;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// `location` is a release directory or the manifest's URL; `release_key` the
// launcher's key text. The signature is checked over the bytes as read, with
// the launcher's code, the manifest read with the launcher's reader, and
// every file (from the directory, or fetched with the launcher's fetch and
// caps) compared with its entry's size and digest. A bad signature does not
// stop the file checks: the publisher learns everything at once.
[[nodiscard]] VerifyReport verify_release(const std::string& location,
                                          const std::string& release_key);

// As above, with the requests bounded by `bounds` instead of the launcher's
// figures: for tests that must see a bound run out within seconds.
[[nodiscard]] VerifyReport verify_release(const std::string& location,
                                          const std::string& release_key,
                                          const FetchBounds& bounds);

}  // namespace qz::release
