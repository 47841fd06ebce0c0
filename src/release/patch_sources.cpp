/*
 * Tells a diff what block index a new file was published with, and where the blocks of an index
 * occur in an old copy. The second answer comes from the old release's index if that can stand in
 * for the file, otherwise from the file's body. A body from a URL streams through a sink that
 * matches each piece, while one on disk is opened and matched directly.
 */
#include "release/patch_sources.h"

#include <optional>

#include "fetch/patch.h"
#include "fetch/release_file.h"
#include "platform/os.h"
#include "release/published_release.h"
#include "update/body_sink.h"
#include "update/manifest_path.h"
#include "update/release_format.h"

namespace qz::release {

namespace {

// A body matched against an index as it arrives, holding none of it.
class MatchingSink final : public BodySink {
 public:
  // Keeps a reference, so the index must outlive the sink.
  MatchingSink(const Entry& entry, const BlockIndex& index) : index_(index), digest_(entry) {
    match_.emplace(index_);
  }

  [[nodiscard]] std::uint64_t size() const override { return digest_.size(); }
  [[nodiscard]] std::string_view validator() const override { return digest_.validator(); }
  // The body starts over, so the matcher must begin afresh together with the digest; otherwise
  // pieces of the abandoned attempt would count as part of the new one.
  [[nodiscard]] std::expected<void, UpdateError> restart(std::string_view validator) override {
    match_.emplace(index_);
    return digest_.restart(validator);
  }
  [[nodiscard]] std::expected<void, UpdateError> append(std::string_view piece) override {
    match_->add(piece);
    return digest_.append(piece);
  }
  [[nodiscard]] bool overrun() const override { return digest_.overrun(); }
  [[nodiscard]] std::expected<void, UpdateError> flush() override { return {}; }
  void discard() override {
    match_.emplace(index_);
    digest_.discard();
  }

  [[nodiscard]] std::vector<std::optional<std::uint64_t>> finish() { return match_->finish(); }

 private:
  const BlockIndex& index_;
  DigestSink digest_;
  std::optional<OldCopyMatch> match_;
};

}  // namespace

Checked<std::optional<std::string>> PublishedPatchSources::new_index(const Entry& entry) {
  return read_published_index(new_location_, entry, agent_);
}

Checked<std::vector<std::optional<std::uint64_t>>> PublishedPatchSources::find_in_old_copy(
    const Entry& old_copy, const BlockIndex& index) {
  if (old_copy.size >= kIndexedFileSize) {
    // A failed read of the old index ends the lookup, but an index that is absent, does not parse
    // or has other figures only leads on to the body below.
    auto bytes = read_published_index(old_location_, old_copy, agent_);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (*bytes) {
      // A launcher cuts its old copy with the new index's figures: an old
      // index cut with the same ones lists the same chunks.
      auto old_index = read_block_index(**bytes, old_copy);
      if (old_index && old_index->params == index.params) {
        OldCopyMatch match(index);
        for (const Chunk& chunk : old_index->chunks)
          match.add_chunk(chunk);
        return match.finish();
      }
    }
  }
  if (is_url(old_location_)) {
    MatchingSink sink(old_copy, index);
    auto fetched =
        fetch_release_file(agent_, file_url(old_location_, old_copy.path), old_copy, sink, {});
    // The matches are read only after a successful fetch, since append() feeds the matcher before
    // the digest has taken the piece.
    if (!fetched) return problem(fetched.error().message());
    return sink.finish();
  }
  // The path comes from a manifest, so it must pass the path rule before it is joined to a
  // directory.
  auto accepted = check_manifest_path(old_copy.path);
  if (!accepted) return problem(accepted.error().message());
  auto file = os::ReadFile::open_regular(
      join_manifest_path(release_directory(old_location_), std::move(*accepted)));
  if (!file) return problem("cannot read " + old_copy.path + ": " + file.error().text);
  auto found = match_old_copy(*file, index);
  if (!found) return problem("cannot read " + old_copy.path + " through");
  return std::move(*found);
}

}  // namespace qz::release
