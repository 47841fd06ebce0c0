// A changed release file put together from the old copy a player has and
// the pieces of the new one that the old copy lacks, as the file's block
// index describes them. The index is a hint: the body is written in order
// into the partial body, whose size and digest alone decide whether it is
// staged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/http_agent.h"
#include "platform/os.h"
#include "update/block_index.h"
#include "update/manifest.h"
#include "update/partial_body.h"
#include "update/update_error.h"

namespace qz {

enum class PatchOutcome {
  // The partial body holds the whole file: it is staged, or fetched whole
  // once if it does not match.
  assembled,
  // Nothing was patched: no usable index, no chunk held in the old copy, or
  // a server that would not give a range as asked (whatever was written for
  // the patch is gone). The partial body holds what it held before, if
  // anything; the file is fetched whole.
  not_patched,
  // The link broke after the first bytes of the patch: the partial body
  // holds the file's first bytes and, when the server named them, their
  // validator; the rest is fetched whole, from there on.
  cut,
};

// Told once a patch is planned: the bytes it fetches of the file's size.
using PatchNote = std::function<void(std::uint64_t fetched, std::uint64_t size)>;

// The URL of the block index of `entry`, whose file lies at `file_url`.
[[nodiscard]] std::string block_index_url(std::string_view file_url, const Entry& entry);

// Where each chunk of `index` lies in the old copy that `old` reads, read
// through in pieces of 1 MiB; nothing when it cannot be read through.
[[nodiscard]] std::optional<std::vector<std::optional<std::uint64_t>>> match_old_copy(
    os::ReadFile& old, const BlockIndex& index);

// Patches `entry` from `old_copy` into `body`, from the bytes `body` holds
// on, fetching the missing pieces from `url` with Range requests, joined and
// bounded (kPatchShape), within file_request_bound of the bytes fetched.
// Errors: the partial body could not be written, or a request stalled or ran
// out of time (the bytes written stay for the next start).
[[nodiscard]] std::expected<PatchOutcome, UpdateError> patch_release_file(
    HttpAgent& agent, std::string_view url, const Entry& entry,
    const std::filesystem::path& old_copy, PartialBody& body, const PatchNote& note);

}  // namespace qz
