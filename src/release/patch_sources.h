// The block indexes and old copies of two published releases (directories,
// manifest files or manifest URLs), as diff needs them to count patches.
#pragma once

#include <string>

#include "fetch/http_agent.h"
#include "release/release_diff.h"

namespace qz::release {

// The old copy's chunks come from the old release's own index when it was
// cut with the same figures (no file is read), else from its file: read on
// disk, or fetched whole with the launcher's fetch for a URL.
class PublishedPatchSources final : public PatchSources {
 public:
  PublishedPatchSources(std::string old_location, std::string new_location, HttpAgent& agent)
      : old_location_(std::move(old_location)),
        new_location_(std::move(new_location)),
        agent_(agent) {}

  [[nodiscard]] Checked<std::optional<std::string>> new_index(const Entry& entry) override;
  [[nodiscard]] Checked<std::vector<std::optional<std::uint64_t>>> find_in_old_copy(
      const Entry& old_copy, const BlockIndex& index) override;

 private:
  std::string old_location_;
  std::string new_location_;
  HttpAgent& agent_;
};

}  // namespace qz::release
