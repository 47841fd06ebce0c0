#include "launcher/update_stage.h"

#include "launcher/launcher_run.h"
#include "launcher/release_fetch.h"
#include "launcher/update_run.h"
#include "update/recovery.h"

namespace qz {

std::optional<std::string> update_stage(const std::filesystem::path& install_dir,
                                        const std::string& release_url) {
  // Before any request: a switch that an earlier run left half done is undone
  // and staged downloads are dropped.
  recover_interrupted_switch(install_dir);

  std::expected<Manifest, UpdateError> updated = [&] {
    HttpAgent agent = new_http_agent();
    return run_update(agent, install_dir, release_url);
  }();  // the agent is released here, before the game starts

  if (updated) return std::move(updated->game);
  log_line(install_dir, "no update, starting what is installed: " + updated.error().message());
  if (auto installed = read_installed_manifest(install_dir)) return std::move(installed->game);
  return std::nullopt;
}

}  // namespace qz
