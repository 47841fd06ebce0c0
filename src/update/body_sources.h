// Where the body of each planned entry comes from, decided before anything
// is fetched: a kept body that arrived in an earlier start, a copy of a file
// that is already on the disk with the same digest, or the server. Every body
// is checked against its entry's size and digest however it came, and only a
// switch makes it an installed file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/plan.h"
#include "update/update_error.h"

namespace qz {

// A file on the disk that is expected to hold the body of `entry`.
struct LocalCopy {
  const Entry* entry = nullptr;
  std::filesystem::path from;
  // The manifest path of `from`, for the log.
  std::string from_path;
};

// One item per body: the first planned entry of each digest (and file mode).
// Later entries of the same body are staged from it by stage_kept_bodies.
struct BodySources {
  // Kept from an earlier start, and found whole and unchanged now.
  std::vector<const Entry*> kept;
  // Copied from another file of the install directory.
  std::vector<LocalCopy> copies;
  // Downloaded, in plan order.
  std::vector<const Entry*> fetch;
};

// Decides the source of each body of `plan`, as plan_update made it: the
// entries it left out and `hashed`, the files it found changed, were read
// (what they hold is sure); `installed` names what the other files of
// the install directory should hold, which the copy then checks. A kept body
// is read whole again (the disk may have changed since it arrived); one that
// no longer matches is removed and its entry fetched.
[[nodiscard]] BodySources choose_body_sources(const std::filesystem::path& install_dir,
                                              const Manifest& manifest, const UpdatePlan& plan,
                                              const std::vector<HashedFile>& hashed,
                                              const std::optional<Manifest>& installed);

// The bytes the bodies of `plan` still put on the disk: the downloads (less
// the partial bodies they continue), the local copies, and a copy for each
// later entry of a body. Kept bodies and the switch's renames cost nothing.
[[nodiscard]] std::uint64_t bytes_to_write(const std::filesystem::path& install_dir,
                                           const Manifest& manifest, const UpdatePlan& plan,
                                           const BodySources& sources);

// Whether `bytes` (and a margin for the file system's own blocks, `files`
// files in all) fit on the install directory's volume. A volume whose free
// space cannot be read is not refused here: a write that fails still ends
// the attempt.
[[nodiscard]] std::expected<void, UpdateError> check_disk_space(
    const std::filesystem::path& install_dir, std::uint64_t bytes, std::size_t files);

// Copies `copy.from` into the kept body of its entry (a clone where the file
// system shares blocks), checking size and digest on the way. False when the
// source is gone or holds something else (nothing is kept then, and the
// entry must be fetched); an error when the copy cannot be written.
[[nodiscard]] std::expected<bool, UpdateError> keep_local_copy(
    const std::filesystem::path& install_dir, const Manifest& manifest, const LocalCopy& copy);

// Told of each entry staged as a copy of an earlier entry's body.
using CopyNote = std::function<void(const Entry& entry, const Entry& from)>;

// Stages the kept body of every entry of `plan`, in plan order: by a rename
// for the first entry of each body, by a checked copy of that staged file for
// the others. On a failure, what was staged is kept again.
[[nodiscard]] std::expected<void, UpdateError> stage_kept_bodies(
    const std::filesystem::path& install_dir, const Manifest& manifest, const UpdatePlan& plan,
    const CopyNote& note);

}  // namespace qz
