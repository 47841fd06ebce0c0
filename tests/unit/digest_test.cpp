#include "update/digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/file_faults.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qz {
namespace {
namespace fs = std::filesystem;

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMillionADigest[] =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha256_text(""), kEmptyDigest);
  EXPECT_EQ(sha256_text("abc"), kAbcDigest);
  std::string million(1'000'000, 'a');
  EXPECT_EQ(sha256_text(million), kMillionADigest);

  // The file is read in many 64 KiB pieces; the streaming digest must agree.
  test::TempDir dir;
  test::write_file(dir / "million", million);
  test::write_file(dir / "empty", "");
  EXPECT_EQ(sha256_own_file(dir / "million"), kMillionADigest);
  EXPECT_EQ(sha256_own_file(dir / "empty"), kEmptyDigest);
  EXPECT_EQ(sha256_own_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(sha256_own_file(dir.path()), std::nullopt);  // a directory cannot be read as a file

  sha256::Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = std::byte(i * 8 + 1);
  EXPECT_EQ(digest_to_text(digest),
            "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

TEST(Digests, StreamOfPiecesAgreesWithOneBuffer) {
  const std::string million(1'000'000, 'a');
  // Pieces that split SHA-256's 64-byte blocks anywhere, and empty ones.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 100'000u, 1'000'000u}) {
    SCOPED_TRACE(piece);
    DigestStream stream;
    for (std::size_t at = 0; at < million.size(); at += piece) {
      stream.add(std::string_view(million).substr(at, piece));
      stream.add("");
    }
    EXPECT_EQ(stream.finish(), kMillionADigest);
  }
  EXPECT_EQ(DigestStream().finish(), kEmptyDigest);
}

TEST(Digests, FilesHashedAtOnceKeepTheirOrder) {
  test::TempDir dir;
  std::vector<fs::path> paths;
  std::vector<std::uint64_t> sizes;
  std::vector<std::optional<std::string>> expected;
  for (int i = 0; i < 40; ++i) {
    // Built piece by piece: mingw's GCC 12 takes "f" + to_string(i) for an
    // overlapping copy at -O3.
    std::string name = "f";
    name += std::to_string(i);
    fs::path path = dir / name;
    // Every fifth one is missing, every seventh is not of the size asked for;
    // the sizes straddle the 64 KiB buffer.
    std::string content(static_cast<std::size_t>(i) * 7001, static_cast<char>('a' + i % 26));
    if (i % 5 != 0) test::write_file(path, content);
    paths.push_back(path);
    sizes.push_back(content.size() + (i % 7 == 3 ? 1 : 0));
    expected.push_back(i % 5 != 0 && i % 7 != 3 ? std::optional(sha256_text(content))
                                                : std::nullopt);
  }
  paths.push_back(dir.path());  // a directory cannot be read as a file
  sizes.push_back(0);
  expected.push_back(std::nullopt);
#ifndef _WIN32
  // Nor is a FIFO, which must not hold the thread that opens it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  paths.push_back(dir / "fifo");
  sizes.push_back(0);
  expected.push_back(std::nullopt);
#endif
  auto path_of = [&](std::size_t i) { return paths[i]; };
  auto size_of = [&](std::size_t i) { return sizes[i]; };
  for (unsigned threads : {0u, 1u, 3u, 64u}) {
    SCOPED_TRACE(threads);
    std::vector<std::optional<std::string>> texts;
    for (const auto& digest : sha256_files(paths.size(), path_of, size_of, threads))
      texts.push_back(digest ? std::optional(digest_to_text(*digest)) : std::nullopt);
    EXPECT_EQ(texts, expected);
  }
  EXPECT_TRUE(sha256_files(0, path_of, size_of, 4).empty());
}

TEST(Digests, ReadFailurePartWayGivesNothing) {
  test::TempDir dir;
  test::write_file(dir / "big", std::string(200'000, 'x'));
  int reads = 0;
  test::ScopedFileFaults faults([&](test::FileOp op, const fs::path&) -> std::optional<int> {
    if (op == test::FileOp::read && ++reads == 2) return EIO;
    return std::nullopt;
  });
  EXPECT_EQ(sha256_own_file(dir / "big"), std::nullopt);
}

TEST(Digests, DigestTextIsSixtyFourHexDigitsOfEitherCase) {
  EXPECT_TRUE(is_digest_text(kEmptyDigest));
  EXPECT_TRUE(is_digest_text(std::string(64, 'F')));
  EXPECT_FALSE(is_digest_text(std::string(63, 'a')));
  EXPECT_FALSE(is_digest_text(std::string(65, 'a')));
  EXPECT_FALSE(is_digest_text(""));
  EXPECT_FALSE(is_digest_text("g" + std::string(63, 'a')));
  EXPECT_FALSE(is_digest_text(" " + std::string(63, 'a')));
}

TEST(Digests, ComparedByteForByte) {
  EXPECT_TRUE(digest_matches(kAbcDigest, kAbcDigest));
  std::string upper(kAbcDigest);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(digest_matches(kAbcDigest, upper));
  EXPECT_FALSE(digest_matches(kAbcDigest, kEmptyDigest));
  // A digest that could not be computed matches nothing.
  EXPECT_FALSE(digest_matches("", ""));
}

}  // namespace
}  // namespace qz
