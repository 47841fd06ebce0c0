#include "launcher/update_run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/file_download.h"
#include "launcher/log.h"
#include "launcher/release_config.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "update/body_sources.h"
#include "update/cleanup.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/partial_body.h"
#include "update/plan.h"
#include "update/recovery.h"
#include "update/release_format.h"
#include "update/short_names.h"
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
  // Its bytes wait on the disk for the switch: up to 16 MiB less in memory
  // while the plan reads the install and the files arrive.
  auto staged_manifest = stage_manifest(install_dir, *manifest_bytes);
  if (!staged_manifest) return std::unexpected(std::move(staged_manifest.error()));
  manifest_bytes->clear();
  manifest_bytes->shrink_to_fit();

  // Before anything is fetched or removed: a path that reaches the
  // launcher's own files or an installed file by a short name is refused.
  if (auto spelled = check_spelled_as_on_disk(install_dir, *manifest); !spelled) {
    return std::unexpected(std::move(spelled.error()));
  }

  remove_leftover_siblings(install_dir, *manifest);

  std::vector<HashedFile> hashed;
  auto plan = plan_update(*manifest, install_dir, &hashed);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // Bodies cut off or kept in an earlier start are kept until the manifest
  // says which are still wanted.
  remove_unneeded_partials(install_dir, *manifest, *plan);

  // The manifest's bytes and what reading it took are freed, and the peak of
  // memory is ahead: reading the installed manifest beside the new one.
  os::return_free_memory();

  // Of the installed release, only what this update needs: the files the new
  // one no longer lists (by text; the switch compares them as paths), and
  // those holding a body the plan wants. Two whole lists of 100,000 entries
  // do not fit in the memory one may take.
  std::optional<Manifest> installed;
  // Of those, the files the new release no longer lists: old copies a patch
  // may read.
  std::vector<const Entry*> dropped;
  // An up-to-date start of the release installed: installed.json holds the
  // bytes just verified, so it lists no file the new release does not, and
  // the plan wants no body. Reading its entries again took a tenth of such a
  // start of 30,000 files; its digest takes a hundredth of that.
  if (plan->empty()) {
    auto held = sha256_own_file(install_layout::installed_manifest(install_dir));
    if (held && digest_matches(*held, staged_manifest->sha256)) installed.emplace();
  }
  if (!installed) {
    // Sorted views, a third of the memory of a hashed set.
    std::vector<std::string_view> listed;
    listed.reserve(manifest->files.size());
    for (const Entry& entry : manifest->files)
      listed.push_back(entry.path);
    std::ranges::sort(listed);
    std::vector<std::string_view> wanted;
    wanted.reserve(plan->size());
    for (const Entry* entry : *plan)
      wanted.push_back(entry->sha256);
    std::ranges::sort(wanted);
    installed = read_installed_manifest(install_dir, [&](const Entry& entry) {
      if (!std::ranges::binary_search(listed, std::string_view(entry.path))) return true;
      const std::string digest = lowercase_digest(entry.sha256);
      return std::ranges::binary_search(wanted, std::string_view(digest));
    });
    if (installed) {
      for (const Entry& entry : installed->files) {
        if (!std::ranges::binary_search(listed, std::string_view(entry.path))) {
          dropped.push_back(&entry);
        }
      }
    }
  }

  // Before the first byte is fetched: what is on the disk already is used,
  // and what is still to come must fit.
  BodySources sources = choose_body_sources(install_dir, *manifest, *plan, hashed, installed);
  hashed.clear();
  // Every planned file but those kept whole is written once more.
  if (auto room =
          check_disk_space(install_dir, bytes_to_write(install_dir, *manifest, *plan, sources),
                           plan->size() - sources.kept.size());
      !room) {
    return std::unexpected(std::move(room.error()));
  }

  for (const LocalCopy& copy : sources.copies) {
    log_line(install_dir, "copying " + copy.entry->path + " from " + copy.from_path);
    auto copied = keep_local_copy(install_dir, *manifest, copy);
    if (!copied) return std::unexpected(std::move(copied.error()));
    // The file changed since it was installed: the server has the body.
    if (!*copied) sources.fetch.push_back(copy.entry);
  }
  // Entries lie in the manifest's order in memory: its order for the lines.
  std::ranges::sort(sources.fetch, std::less<>{});

  // Streamed to the disk as they arrive, several at once, their digests
  // taken on the way; only an entry's size and digest decide whether it is
  // kept, and nothing is switched before every one is.
  if (auto downloaded =
          download_files(agent, install_dir, release_url, *manifest, sources.fetch, dropped);
      !downloaded) {
    return std::unexpected(std::move(downloaded.error()));
  }

  // Every body is whole and checked on the disk; only now does any of them
  // leave the partial-body directory, which outlives a failed start.
  if (auto staged = stage_kept_bodies(install_dir, *manifest, *plan,
                                      [&](const Entry& entry, const Entry& from) {
                                        log_line(install_dir,
                                                 "copying " + entry.path + " from " + from.path);
                                      });
      !staged) {
    return std::unexpected(std::move(staged.error()));
  }

  if (auto switched = switch_release(install_dir, *manifest, *plan, installed, *staged_manifest);
      !switched) {
    return std::unexpected(std::move(switched.error()));
  }
  log_line(install_dir, "release " + manifest->version + " ready");
  return std::move(*manifest);
}

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);

enum class Lock { held, busy, refused };

// Takes the install directory's lock, trying again for a short while. When
// the system refuses it, `refusal` says why.
Lock take_lock(const std::filesystem::path& install_dir, std::optional<os::FileLock>& lock,
               os::OsError& refusal) {
  const auto deadline = std::chrono::steady_clock::now() + launcher_lock_wait();
  for (;;) {
    auto taken = os::try_lock_file(install_layout::lock_file(install_dir));
    if (!taken) {
      refusal = std::move(taken.error());
      return Lock::refused;
    }
    if (*taken) {
      lock = std::move(*taken);
      return Lock::held;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Lock::busy;
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace

std::expected<std::optional<std::string>, AnotherLauncher> update_and_choose_game(
    const std::filesystem::path& install_dir, std::string_view release_url) {
  // One launcher at a time in an install directory, or its recovery would
  // put backups back under a switch that is still moving files in. Held
  // until the attempt ends.
  std::optional<os::FileLock> lock;
  os::OsError refusal;
  const Lock taken = take_lock(install_dir, lock, refusal);
  if (taken == Lock::busy) {
    // The other one starts the game once its update is done; a second copy
    // now would hold the files its switch is about to replace.
    log_line(install_dir, std::string(kAnotherLauncherLine));
    return std::unexpected(AnotherLauncher{});
  }

  std::expected<Manifest, UpdateError> updated = [&]() -> std::expected<Manifest, UpdateError> {
    // Without the lock no update may run: another launcher could be moving
    // files at the same time. Only a launcher's own hold keeps the game from
    // starting; a lock file that is not the launcher's own (a link, a
    // directory, a file of another user) stops the update alone.
    if (taken == Lock::refused) {
      return std::unexpected(UpdateError::LockRefused(install_layout::kLockFileName, refusal.text));
    }
    // Before any request: a switch that an earlier run left half done is
    // undone and staged downloads are dropped. While a backup of it is still
    // to be put back, no switch may run over it.
    if (auto recovered = recover_interrupted_switch(install_dir); !recovered) {
      return std::unexpected(std::move(recovered.error()));
    }

    HttpAgent agent = new_http_agent(launcher_fetch_bounds());
    try {
      return run_update(agent, install_dir, release_url);
    } catch (const std::bad_alloc&) {
      // Memory that ran out on the way (a manifest that read but whose
      // entries did not fit the plan, say) ends the attempt like any other
      // failure. A switch cut off by it is undone at the next start.
      return std::unexpected(UpdateError::UpdateOutOfMemory());
    }
  }();           // the agent is released here
  lock.reset();  // before the game starts, which the next launcher may then see

  if (updated) return std::move(updated->game);
  InstalledGame installed = read_installed_game(install_dir);
  std::string line = "no update, starting what is installed: " + updated.error().message();
  // Else the default game would start with no word of why.
  if (installed.out_of_memory) {
    line += installed.game ? " (installed.json read for its game alone: not enough memory)"
                           : " (installed.json unread: not enough memory)";
  }
  log_line(install_dir, line);
  return std::move(installed.game);
}

}  // namespace qz
