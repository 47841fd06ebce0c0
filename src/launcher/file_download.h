// One release file from the server into its kept body: streamed to its
// partial body, continued where an earlier request stopped, and checked.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "fetch/http_agent.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Fetches `entry` from `url` into its partial body, from where an earlier
// request left it, and keeps it when its size and digest match. Logs
// "resuming {path} at {N} of {size} bytes" before each request that does not
// start at byte 0 or that repeats one of this start.
[[nodiscard]] std::expected<void, UpdateError> download_file(
    HttpAgent& agent, const std::filesystem::path& install_dir, std::string_view url,
    const Manifest& manifest, const Entry& entry);

}  // namespace qz
