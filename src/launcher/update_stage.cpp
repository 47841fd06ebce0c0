#include "launcher/update_stage.h"

namespace qz {

std::optional<std::string> update_stage(const std::filesystem::path& /*install_dir*/,
                                        const std::string& /*release_url*/) {
  // The update run is not wired in yet: the default game is started.
  return std::nullopt;
}

}  // namespace qz
