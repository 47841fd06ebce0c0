// The release files of a plan from the server into their kept bodies: each
// streamed to its partial body (or patched from its old copy), continued
// where an earlier request stopped, and checked; several in flight at once.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "fetch/http_agent.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Fetches `entries` (entries of `manifest`, in its order) into their partial
// bodies, each from where an earlier request left it, and keeps each whose
// size and digest match. A changed file whose old copy is installed at its
// path, or else at the path of a file of `dropped` (the installed files the
// new release no longer lists) as dropped_old_copy chooses it, is patched
// from it when the server has its block index ("patching {path}: {fetched}
// of {size} bytes"), alone, before the files after it start. Logs "downloading {path} ({size}
// bytes)" as a file's transfer starts, which keeps the list's order, and "resuming {path} at {N} of
// {size} bytes" before each request that does not start at byte 0 or that
// repeats one of this start. The result is the first error in list order;
// nothing is switched here, and bodies not kept stay for the next start.
[[nodiscard]] std::expected<void, UpdateError> download_files(
    HttpAgent& agent, const std::filesystem::path& install_dir, std::string_view release_url,
    const Manifest& manifest, std::span<const Entry* const> entries,
    std::span<const Entry* const> dropped);

}  // namespace qz
