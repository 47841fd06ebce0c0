// The update step of a launcher run: undo an interrupted switch, the one
// update attempt, and the choice of the game to start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/http_agent.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// How long a launcher waits for another one in the same install directory.
// A launcher holds the lock through its whole update, which may take hours
// on a slow link, and lets go just before it starts its game: a wait this
// long sees that moment, a longer one would only keep a player waiting with
// nothing to see.
inline constexpr std::chrono::milliseconds kLauncherLockWait{5000};

// Brings the install directory to the release that `release_url` describes:
// fetches and verifies the manifest, stages every file that differs on disk
// and switches the release in. Returns the new manifest or the first error.
[[nodiscard]] std::expected<Manifest, UpdateError> run_update(
    HttpAgent& agent, const std::filesystem::path& install_dir, std::string_view release_url);

// Another launcher is updating the install directory: this one leaves the
// game to it.
struct AnotherLauncher {};
inline constexpr std::string_view kAnotherLauncherLine =
    "another launcher is updating this installation";

// The whole update step: takes the install directory's lock (waiting only
// briefly for another launcher, then logging kAnotherLauncherLine and giving
// up), recovers an interrupted switch, makes the one update attempt with an
// agent of its own (released before it returns), logs why an attempt
// failed, and names the game to start: the new manifest's, else the
// installed one's, else nothing.
[[nodiscard]] std::expected<std::optional<std::string>, AnotherLauncher> update_and_choose_game(
    const std::filesystem::path& install_dir, std::string_view release_url);

}  // namespace qz
