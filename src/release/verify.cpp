#include "release/verify.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "fetch/http_agent.h"
#include "fetch/patch.h"
#include "fetch/release_file.h"
#include "platform/os.h"
#include "platform/sha256.h"
#include "release/block_indexes.h"
#include "release/published_names.h"
#include "release/published_release.h"
#include "update/body_sink.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/manifest_path.h"
#include "update/release_format.h"
#include "update/windows_names.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

// The launcher's own text for a file that differs from its entry, which is
// what a player's log shows, with what differs.
std::string mismatch(const Entry& entry, std::uint64_t size, bool digest_differs) {
  std::string detail;
  if (size != entry.size) {
    detail = std::to_string(size) + " bytes, the manifest says " + std::to_string(entry.size);
  } else if (digest_differs) {
    detail = "the SHA-256 digest differs";
  }
  return UpdateError::DownloadMismatch(entry.path).message() + " (" + detail + ")";
}

// A body digested and cut into chunks as it arrives, for the check of a
// block index against the file the server sends.
class IndexingSink final : public BodySink {
 public:
  explicit IndexingSink(const Entry& entry) : entry_(entry), digest_(entry) { reset(); }

  [[nodiscard]] std::uint64_t size() const override { return digest_.size(); }
  [[nodiscard]] std::string_view validator() const override { return digest_.validator(); }
  [[nodiscard]] std::expected<void, UpdateError> restart(std::string_view validator) override {
    reset();
    return digest_.restart(validator);
  }
  [[nodiscard]] std::expected<void, UpdateError> append(std::string_view piece) override {
    chunker_->add(piece);
    return digest_.append(piece);
  }
  [[nodiscard]] bool overrun() const override { return digest_.overrun(); }
  [[nodiscard]] std::expected<void, UpdateError> flush() override { return {}; }
  void discard() override {
    reset();
    digest_.discard();
  }

  DigestSink& digest() { return digest_; }
  // The index of the bytes received; ends the chunking.
  [[nodiscard]] std::string index() {
    chunker_->finish();
    return write_block_index(entry_, kChunkParams, chunks_);
  }

 private:
  void reset() {
    chunks_.clear();
    chunker_.emplace(kChunkParams, [this](const Chunk& chunk) { chunks_.push_back(chunk); });
  }

  Entry entry_;
  DigestSink digest_;
  std::vector<Chunk> chunks_;
  std::optional<Chunker> chunker_;
};

std::optional<std::string> check_index(const std::string& location, const Entry& entry,
                                       const std::string& expected, HttpAgent& agent) {
  auto published = read_published_index(location, entry, agent);
  if (!published) return published.error().front();
  return block_index_problem(entry, *published, expected);
}

std::optional<std::string> check_file(const std::string& location, const Entry& entry,
                                      HttpAgent& agent) {
  if (entry.size > kFileByteCap) {
    return entry.path + ": " + std::to_string(entry.size) + " bytes, more than the " +
           std::to_string(kFileByteCap) + " the launcher fetches for one file";
  }
  if (is_url(location)) {
    // Exactly as the launcher fetches it, resumes and bounds included, but
    // only digested as it arrives, so that a release of large files is
    // checked over a slow link without holding a body anywhere.
    IndexingSink sink(entry);
    auto fetched = fetch_release_file(agent, file_url(location, entry.path), entry, sink, {});
    if (!fetched) return fetched.error().message();
    if (sink.digest().received() != entry.size) {
      return mismatch(entry, sink.digest().received(), false);
    }
    if (!digest_matches(sink.digest().finish(), entry.sha256)) {
      return mismatch(entry, entry.size, true);
    }
    if (!has_block_index(entry)) return std::nullopt;
    return check_index(location, entry, sink.index(), agent);
  }
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return accepted.error().message();
  // The location is a command-line argument, which holds no NUL: the
  // conversion refuses nothing else.
  fs::path file =
      join_manifest_path(os::path_from_utf8(location).value_or(fs::path()), std::move(*accepted));
  // Opened without waiting: a FIFO or a device standing there is reported,
  // never waited on.
  auto opened = os::ReadFile::open_regular(file);
  if (!opened) {
    if (opened.error().code == 0) return entry.path + " is not a regular file";
    return "cannot read " + entry.path + ": " + opened.error().text;
  }
  auto info = opened->info();
  if (!info) return "cannot read " + entry.path + ": " + info.error().text;
  if (info->size != entry.size) return mismatch(entry, info->size, false);
  sha256::Hasher hasher;
  std::vector<std::byte> buffer(1 << 16);
  for (;;) {
    auto got = opened->read(buffer);
    if (!got) return "cannot read " + entry.path + ": " + got.error().text;
    if (*got == 0) break;
    hasher.update(std::span(buffer).first(*got));
  }
  auto digest = hasher.finish();
  if (!digest) return "cannot digest " + entry.path + ": the SHA-256 library failed";
  if (!digest_matches(digest_to_text(*digest), entry.sha256)) {
    return mismatch(entry, info->size, true);
  }
  if (!has_block_index(entry)) return std::nullopt;
  auto expected = make_block_index(file, entry);
  if (!expected) return expected.error().front();
  return check_index(location, entry, *expected, agent);
}

}  // namespace

VerifyReport verify_release(const std::string& location, const std::string& release_key) {
  return verify_release(location, release_key, kLauncherFetchBounds);
}

VerifyReport verify_release(const std::string& location, const std::string& release_key,
                            const FetchBounds& bounds) {
  VerifyReport report;
  auto& problems = report.problems;
  HttpAgent agent = new_http_agent(bounds);

  // In the launcher's order: the manifest, then its signature.
  auto manifest_body = read_published_part(location, Part::manifest, agent);
  if (!manifest_body) {
    problems = std::move(manifest_body.error());
    return report;
  }
  const std::string& bytes = manifest_body->bytes;
  if (manifest_body->over_cap) {
    problems.push_back("the manifest is longer than the " + std::to_string(kManifestByteCap) +
                       " bytes the launcher reads at most, so the launcher would cut it");
  }

  auto signature = read_published_part(location, Part::signature, agent);
  if (!signature) {
    problems.insert(problems.end(), signature.error().begin(), signature.error().end());
  } else if (auto verified = check_fetched_signature(bytes, signature->bytes, release_key);
             !verified) {
    problems.push_back(verified.error().message());
  }

  auto manifest = read_manifest_bytes(bytes);
  if (!manifest) {
    problems.push_back(manifest.error().message());
    return report;
  }
  report.version = manifest->version;
  report.files = manifest->files.size();
  // What the launcher's reader lets pass but a player's Windows cannot hold.
  if (auto reason = version_problem(manifest->version)) problems.push_back(printable(*reason));
  std::vector<std::string> paths;
  for (const Entry& entry : manifest->files) {
    paths.push_back(entry.path);
    if (auto reason = windows_name_problem(entry.path)) {
      problems.push_back(printable(entry.path) + ": " + *reason);
    }
    if (auto reason = reserved_name_problem(entry.path)) {
      problems.push_back(printable(entry.path) + ": " + *reason);
    }
  }
  for (const WindowsNameClash& clash : windows_name_clashes(paths))
    problems.push_back(describe_clash(clash));
  for (const Entry& entry : manifest->files) {
    report.bytes += entry.size;
    if (auto problem = check_file(location, entry, agent)) problems.push_back(std::move(*problem));
  }
  return report;
}

}  // namespace qz::release
