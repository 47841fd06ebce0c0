// Building releases in tests: manifest entries for file contents and
// manifest documents for sets of files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz::test {

struct ReleaseFile {
  std::string path;
  std::string content;
};

// The entry that lists `content` under `path`: its digest text and size.
[[nodiscard]] Entry entry_for(std::string path, std::string_view content);

// The block index a publisher writes for `content`, listed as `entry`.
[[nodiscard]] std::string block_index_for(const Entry& entry, std::string_view content);

// Stages `body` for `entry` as a download does: through its partial body,
// received from byte 0 in one piece, then staged.
[[nodiscard]] std::expected<void, UpdateError> stage_body(
    const std::filesystem::path& install_dir, const Entry& entry, std::string_view body,
    os::FileMode mode = os::FileMode::regular);

// A JSON string literal for test texts (no control characters in them).
[[nodiscard]] std::string json_string(std::string_view text);

// A manifest document in object form, pretty-printed, protocol 1. `extra` is
// inserted as further members.
[[nodiscard]] std::string manifest_json(std::string_view version, std::string_view game,
                                        const std::vector<ReleaseFile>& files,
                                        std::string_view extra = "");

}  // namespace qz::test
