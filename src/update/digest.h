// Digest texts: the SHA-256 of a file or of bytes in memory written as 64
// hexadecimal digits, and the rules for reading and comparing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.h"

namespace qz {

inline constexpr std::size_t kDigestTextSize = 64;

// 64 lowercase hexadecimal digits, high nibble first.
[[nodiscard]] std::string digest_to_text(std::span<const std::byte, 32> digest);

// The digest text of bytes in memory; empty when the hash library fails,
// which then matches no digest text.
[[nodiscard]] std::string sha256_text(std::string_view bytes);

// The digest text of bytes that arrive piece by piece, taken while each piece
// is still in the processor's cache.
class DigestStream {
 public:
  void add(std::string_view piece);
  // The digest text of every piece added, in order; empty when the hash
  // library failed, which then matches no digest text. Ends the stream.
  [[nodiscard]] std::string finish();

 private:
  sha256::Hasher hasher_;
};

// The digest text of the contents of a file the launcher made as its own,
// or nothing when it is not one (see os::ReadFile::open_own: a link, a
// second name, anything but a regular file) or cannot be opened or read.
// Reads through one 64 KiB buffer; never holds the file whole.
[[nodiscard]] std::optional<std::string> sha256_own_file(const std::filesystem::path& path);

// The digests of `count` files, in their order, the i-th read from
// `path_of(i)`, by up to `threads` threads at once (the caller's among them),
// each reading one file at a time through its one 64 KiB buffer. `path_of`
// is called on those threads, so that no list of every path is held: for
// 100,000 files such a list of paths took 34 MB. A file is read only when it
// is a regular file of `size_of(i)` bytes, judged on the file as opened: the
// size is not asked for by path first, which in an up-to-date start of
// 30,000 files took a quarter of a second on the caller's thread alone.
// Nothing for a file of another size or kind, or one that cannot be opened
// or read.
[[nodiscard]] std::vector<std::optional<sha256::Digest>> sha256_files(
    std::size_t count, const std::function<std::filesystem::path(std::size_t)>& path_of,
    const std::function<std::uint64_t(std::size_t)>& size_of, unsigned threads);

// What a manifest may carry as a digest: exactly 64 ASCII hexadecimal digits,
// either case.
[[nodiscard]] bool is_digest_text(std::string_view text);

// A digest text in lowercase, as computed ones are: how a listed digest in
// capitals is compared with what a file is known to hold.
[[nodiscard]] std::string lowercase_digest(std::string_view text);

// Whether a computed digest text matches the one a manifest lists: byte for
// byte, so a listed digest in capital letters never matches.
[[nodiscard]] bool digest_matches(std::string_view computed, std::string_view listed);

}  // namespace qz
