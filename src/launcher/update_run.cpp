#include "launcher/update_run.h"

#include <string>
#include <utility>

#include "launcher/log.h"
#include "launcher/release_config.h"
#include "platform/os.h"
#include "update/install_layout.h"
#include "update/plan.h"
#include "update/recovery.h"
#include "update/signature.h"
#include "update/staging.h"
#include "update/switch.h"
#include "update/utf8_text.h"

namespace qz {

std::optional<Manifest> read_installed_manifest(const std::filesystem::path& install_dir) {
  auto bytes = os::read_whole_file(install_layout::installed_manifest(install_dir));
  if (!bytes || !validate_utf8(*bytes)) return std::nullopt;
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::expected<Manifest, UpdateError> run_update(HttpAgent& agent,
                                                const std::filesystem::path& install_dir,
                                                std::string_view release_url) {
  auto manifest_bytes = fetch_bytes(agent, release_url, kManifestByteCap);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));

  // Plain concatenation: ".sig" goes after any query or fragment.
  std::string signature_url = std::string(release_url) + ".sig";
  auto signature = fetch_bytes(agent, signature_url, kManifestByteCap);
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (!validate_utf8(*signature)) return std::unexpected(UpdateError::NotSigned());
  if (auto verified = verify_manifest_signature(*manifest_bytes, *signature, release_key_text());
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  signature->clear();
  signature->shrink_to_fit();

  // Only a verified manifest is looked at as text.
  if (auto text = validate_utf8(*manifest_bytes); !text) {
    return std::unexpected(UpdateError::BadManifest(std::move(text.error())));
  }
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  remove_leftover_siblings(install_dir, *manifest);
  std::optional<Manifest> installed = read_installed_manifest(install_dir);

  auto plan = plan_update(*manifest, install_dir);
  if (!plan) return std::unexpected(std::move(plan.error()));

  for (const Entry* entry : *plan) {
    log_line(install_dir,
             "downloading " + entry->path + " (" + std::to_string(entry->size) + " bytes)");
    // One body at a time: it lives only until it has been staged.
    auto body = fetch_bytes(agent, file_url(release_url, entry->path), kFileByteCap);
    if (!body) return std::unexpected(std::move(body.error()));
    // The game must be runnable once it is switched in.
    os::FileMode mode =
        entry->path == manifest->game ? os::FileMode::executable : os::FileMode::regular;
    if (auto staged = stage_file(install_dir, *entry, *body, mode); !staged) {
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
