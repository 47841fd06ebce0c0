#include "launcher/update_run.h"

#include <cstdint>
#include <string>
#include <utility>

#include "launcher/file_download.h"
#include "launcher/log.h"
#include "launcher/release_config.h"
#include "platform/os.h"
#include "update/install_layout.h"
#include "update/partial_body.h"
#include "update/plan.h"
#include "update/recovery.h"
#include "update/release_format.h"
#include "update/staging.h"
#include "update/switch.h"

namespace qz {

std::expected<Manifest, UpdateError> run_update(HttpAgent& agent,
                                                const std::filesystem::path& install_dir,
                                                std::string_view release_url) {
  auto manifest_bytes = fetch_bytes(agent, release_url, kManifestByteCap);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));

  auto signature = fetch_bytes(agent, signature_location(release_url), kManifestByteCap);
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (auto verified = check_fetched_signature(*manifest_bytes, *signature, release_key_text());
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  signature->clear();
  signature->shrink_to_fit();

  // Only a verified manifest is looked at as text.
  auto manifest = read_manifest_bytes(*manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  remove_leftover_siblings(install_dir, *manifest);
  std::optional<Manifest> installed = read_installed_manifest(install_dir);

  auto plan = plan_update(*manifest, install_dir);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // Bodies cut off in an earlier start are kept until the manifest says which
  // are still wanted.
  remove_unneeded_partials(install_dir, *manifest, *plan);

  for (const Entry* entry : *plan) {
    log_line(install_dir,
             "downloading " + entry->path + " (" + std::to_string(entry->size) + " bytes)");
    // Streamed to the disk as it arrives, its digest taken on the way; only
    // the entry's size and digest decide whether it is staged.
    if (auto staged = download_file(agent, install_dir, file_url(release_url, entry->path),
                                    *manifest, *entry);
        !staged) {
      return std::unexpected(std::move(staged.error()));
    }
  }

  if (auto switched = switch_release(install_dir, *manifest, *plan, installed, *manifest_bytes);
      !switched) {
    return std::unexpected(std::move(switched.error()));
  }
  log_line(install_dir, "release " + manifest->version + " ready");
  return std::move(*manifest);
}

std::optional<std::string> update_and_choose_game(const std::filesystem::path& install_dir,
                                                  std::string_view release_url) {
  std::expected<Manifest, UpdateError> updated = [&] {
    // One launcher at a time in an install directory: a second one started
    // meanwhile waits here, or its recovery would put backups back under a
    // switch that is still moving files in. Held until the attempt ends. When
    // the system refuses a lock at all, the run goes on without one.
    const auto lock = os::lock_directory(install_dir);

    // Before any request: a switch that an earlier run left half done is
    // undone and staged downloads are dropped.
    recover_interrupted_switch(install_dir);

    HttpAgent agent = new_http_agent(launcher_fetch_bounds());
    return run_update(agent, install_dir, release_url);
  }();  // the agent and the lock are released here, before the game starts

  if (updated) return std::move(updated->game);
  log_line(install_dir, "no update, starting what is installed: " + updated.error().message());
  if (auto installed = read_installed_manifest(install_dir)) return std::move(installed->game);
  return std::nullopt;
}

}  // namespace qz
