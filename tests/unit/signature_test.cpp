/*
 * Tests verify_manifest_signature with published Ed25519 vectors and with a manifest signed here
 * by a fixture key. The vector tests read their cases from files, decode the messages from
 * hexadecimal and hand signature and key over as text, since the verifier decodes those itself.
 * The SignatureText tests then vary one of the three inputs at a time: the text of the signature,
 * the text of the key, or the signed bytes. Nearly all of them go through verifies(), which also
 * demands the same error for each refusal.
 */
#include "update/signature.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/ed25519.h"
#include "support/test_support.h"
#include "update/hex.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

const fs::path kVectors = fs::path(QZ_SHARED_TESTDATA) / "ed25519";

// The test vectors' hexadecimal fields, which are well-formed.
std::string hex_to_bytes(std::string_view text) {
  // A failed decode is recorded as a test failure and yields an empty string. An empty result
  // alone is no sign of failure, since a message may be empty.
  auto bytes = hex::decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A text of the wrong length fails the test but does not stop it: the copy is bounded by both
// sizes. With N = 32, 33 bytes lose their last one, and 31 bytes leave a zero at the end.
template <std::size_t N>
std::array<std::byte, N> hex_to_array(std::string_view text) {
  auto bytes = hex::decode(text);
  EXPECT_TRUE(bytes && bytes->size() == N) << text;
  std::array<std::byte, N> array{};
  if (bytes) std::copy_n(bytes->begin(), std::min(N, bytes->size()), array.begin());
  return array;
}

std::string upper(std::string text) {
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF, which a plain char above 0x7F can be.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reduces the result to yes or no, but a refusal has to be NotSigned whatever its cause, so
// malformed text and a failed equation look the same to the caller. Another error fails the test
// even where false was expected.
bool verifies(std::string_view manifest, std::string_view signature, std::string_view key) {
  auto result = verify_manifest_signature(manifest, signature, key);
  if (!result) {
    EXPECT_EQ(result.error(), UpdateError::NotSigned());
  }
  return result.has_value();
}

// ---- published vectors -----------------------------------------------------

struct RfcVector {
  std::string name, secret, public_key, message, signature;  // hex
};

// Reads the vectors from the RFC's own text: each block starts with
// "-----TEST name" and holds labelled hexadecimal fields over several lines.
std::vector<RfcVector> read_rfc_vectors() {
  // If the file cannot be opened, the loop below reads nothing and the result is empty; the
  // caller's check of the count catches that.
  std::ifstream in(kVectors / "rfc8032_7_1.txt");
  std::vector<RfcVector> vectors;
  std::string line;
  // The field that the next hexadecimal lines are appended to; null while such lines belong to
  // nothing. It points into the last element of the vector.
  std::string* field = nullptr;
  while (std::getline(in, line)) {
    // Strips the indentation. For a line of blanks find_first_not_of gives npos, which min cuts to
    // the line's size, so that substr returns an empty text instead of throwing.
    std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (text.starts_with("-----TEST ")) {
      vectors.emplace_back().name = text.substr(10);
      // Adding an element may move the earlier ones and leave the pointer dangling, so it is
      // cleared with each new block.
      field = nullptr;
    } else if (vectors.empty()) {
      // Skips what stands before the first block; the branches below call back(), which needs an
      // element.
      continue;
    } else if (text.starts_with("SECRET KEY:")) {
      field = &vectors.back().secret;
    } else if (text.starts_with("PUBLIC KEY:")) {
      field = &vectors.back().public_key;
    } else if (text.starts_with("MESSAGE")) {
      // Matched without a colon, so a label that carries more text before its colon is still
      // found.
      field = &vectors.back().message;
    } else if (text.starts_with("SIGNATURE:")) {
      field = &vectors.back().signature;
    } else if (text.empty() || !std::all_of(text.begin(), text.end(), ::isxdigit)) {
      // A blank line or one with any other character ends the field, so later digits are not added
      // to it. The test for empty is needed because all_of is true for an empty range.
      field = nullptr;
    } else if (field != nullptr) {
      *field += text;
    }
  }
  return vectors;
}

TEST(ManifestSignature, Rfc8032Vectors) {
  auto vectors = read_rfc_vectors();
  // Without this count, a file that is missing or read wrongly would leave the loop with nothing
  // to check, and the test would pass.
  ASSERT_EQ(vectors.size(), 5u);
  for (const auto& v : vectors) {
    SCOPED_TRACE("TEST " + v.name);
    // Two digits a byte: 32 bytes of seed, 32 of key, 64 of signature. A field whose continuation
    // lines were lost stops the test here.
    ASSERT_EQ(v.secret.size(), 64u);
    ASSERT_EQ(v.public_key.size(), 64u);
    ASSERT_EQ(v.signature.size(), 128u);
    auto seed = hex_to_array<ed25519::kSeedSize>(v.secret);
    std::string message = hex_to_bytes(v.message);
    // The signing side of the adapter reproduces the published key and signature.
    EXPECT_EQ(hex::encode(ed25519::public_key_from_seed(seed)), v.public_key);
    // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, so the
    // result can be compared with the published text.
    EXPECT_EQ(hex::encode(ed25519::sign(message, seed)), v.signature);
    EXPECT_TRUE(verifies(message, v.signature, v.public_key + "\n"));
    // An empty message has no last byte to change, and back() on it would be undefined. For the
    // others one flipped bit, such as 0x72 to 0x73, must break the signature.
    if (!message.empty()) {
      std::string changed = message;
      changed.back() = static_cast<char>(changed.back() ^ 1);
      EXPECT_FALSE(verifies(changed, v.signature, v.public_key));
    }
  }
}

// The edge cases of "Taming the many EdDSAs" (ed25519-speccheck). The file
// gives only inputs; the outcomes follow from the strict rules: S canonical,
// R and A not of small order (nor non-canonical encodings of such points),
// cofactorless equation.
TEST(ManifestSignature, SpeccheckCasesFollowStrictRules) {
  struct Expectation {
    bool valid;
    const char* why;
  };
  // Paired with the cases of the JSON file by position, so the order of the rows matters. The case
  // at index 3 is the one that must verify.
  const Expectation expected[] = {
      {false, "S = 0, A and R of small order"},
      {false, "A of small order"},
      {false, "R of small order"},
      {true, "A and R of mixed order, both equations hold"},
      {false, "only the cofactored equation holds"},
      {false, "only the cofactored equation holds, R of full order"},
      {false, "S > L"},
      {false, "S much larger than L"},
      {false, "non-canonical R of small order"},
      {false, "non-canonical R of small order"},
      {false, "non-canonical A of small order"},
      {false, "non-canonical A of small order"},
  };
  std::ifstream in(kVectors / "eddsa_edge_cases.json");
  auto cases = nlohmann::json::parse(in);
  // Has to stop the test, not just record a failure: the loop runs over the file's cases and would
  // read past the end of the table if there were more of them.
  ASSERT_EQ(cases.size(), std::size(expected));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + expected[i].why);
    std::string message = hex_to_bytes(cases[i]["message"].get<std::string>());
    EXPECT_EQ(verifies(message, cases[i]["signature"].get<std::string>(),
                       cases[i]["pub_key"].get<std::string>()),
              expected[i].valid);
  }
}

// Wycheproof's verdicts agree with the strict rules for every case, including
// signatures of the wrong length, which the hexadecimal decoding refuses.
TEST(ManifestSignature, WycheproofVerdicts) {
  std::ifstream in(kVectors / "wycheproof_ed25519_test.json");
  auto suite = nlohmann::json::parse(in);
  std::size_t count = 0;
  for (const auto& group : suite["testGroups"]) {
    // One key serves all tests of its group.
    std::string key = group["publicKey"]["pk"].get<std::string>();
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()) + " " +
                   test["comment"].get<std::string>());
      std::string result = test["result"].get<std::string>();
      // The comparison below treats whatever is not "valid" as a refusal, so a third verdict would
      // pass unnoticed as "invalid" without this check.
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      std::string message = hex_to_bytes(test["msg"].get<std::string>());
      EXPECT_EQ(verifies(message, test["sig"].get<std::string>(), key), result == "valid");
      ++count;
    }
  }
  // Compares with the total the file itself states, so that groups or tests skipped by the loops
  // do not go unseen.
  EXPECT_EQ(count, suite["numberOfTests"].get<std::size_t>());
}

// ---- the signature and key texts --------------------------------------------

class SignatureText : public ::testing::Test {
 protected:
  // Cuts the text at its first line end, because the digits are decoded as they stand. Without a
  // line end find_first_of gives npos and the whole text is used.
  static ed25519::Seed seed_from(const std::string& text) {
    std::string hex = text.substr(0, text.find_first_of("\r\n"));
    return hex_to_array<ed25519::kSeedSize>(hex);
  }

  // Members are initialised in the order of their declaration: signature_ is computed from
  // manifest_ and seed_ and has to stay below both. GoogleTest builds a new fixture for each test,
  // so they are read and signed anew every time.
  const std::string key_ = test::read_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.pub");
  const ed25519::Seed seed_ =
      seed_from(test::read_file(fs::path(QZ_TEST_FIXTURES) / "keys/test_release.seed"));
  // The line feed at the end belongs to the signed bytes; the last test removes and alters it.
  const std::string manifest_ =
      "{\"version\": \"1.2.0\", \"protocol\": 1, \"game\": \"brassvale.exe\", \"files\": []}\n";
  const std::string signature_ = hex::encode(ed25519::sign(manifest_, seed_));
};

TEST_F(SignatureText, FixtureKeyMatchesSeed) {
  // Compared to the last byte: the key file holds lower-case or upper-case digits just as encode
  // writes them, then one line feed. KeyText relies on this when it takes the first 64 characters.
  EXPECT_EQ(key_, hex::encode(ed25519::public_key_from_seed(seed_)) + "\n");
  EXPECT_TRUE(verifies(manifest_, signature_, key_));
}

TEST_F(SignatureText, WhiteSpaceAndDigits) {
  const std::string& sig = signature_;
  // White space around the digits is dropped, Unicode's included, but none is accepted between
  // them. Zero-width space, byte order mark and the separators 0x1C and 0x1F do not count as white
  // space. The "0x" and 'g' rows replace as many digits as they add, which keeps the text at 128
  // characters: the length alone cannot be what refuses them.
  struct Case {
    const char* name;
    std::string signature;
    bool valid;
  };
  // A literal is put before a part of `sig` by append: GCC 12 at -O3 reports a
  // false -Wrestrict for "literal" + std::string&&, which inserts at the front.
  const Case cases[] = {
      {"bare digits", sig, true},
      {"line feed after", sig + "\n", true},
      {"CRLF after", sig + "\r\n", true},
      {"blanks and tabs before", " \t  " + sig, true},
      {"upper case", upper(sig), true},
      {"mixed case", upper(sig.substr(0, 64)) + sig.substr(64), true},
      {"vertical tab and form feed", "\v\f" + sig + "\f\v", true},
      {"NBSP before, U+3000 after", "\xC2\xA0" + sig + "\xE3\x80\x80", true},
      {"NEL, OGHAM SPACE MARK, LINE SEPARATOR, MEDIUM MATHEMATICAL SPACE",
       "\xC2\x85\xE1\x9A\x80" + sig + "\xE2\x80\xA8\xE2\x81\x9F", true},
      {"EN QUAD to HAIR SPACE, NARROW NBSP, PARAGRAPH SEPARATOR",
       "\xE2\x80\x80\xE2\x80\x8A" + sig + "\xE2\x80\xAF\xE2\x80\xA9", true},
      {"126 digits", sig.substr(0, 126), false},
      {"127 digits", sig.substr(0, 127), false},
      {"129 digits", sig + "0", false},
      {"130 digits", sig + "00", false},
      {"empty", "", false},
      {"white space only", " \t\r\n\xC2\xA0\xE3\x80\x80", false},
      {"blank between digit pairs", sig.substr(0, 64) + " " + sig.substr(64), false},
      {"line break between digit pairs", sig.substr(0, 64) + "\n" + sig.substr(64), false},
      {"ZERO WIDTH SPACE before", "\xE2\x80\x8B" + sig, false},
      {"byte order mark before", "\xEF\xBB\xBF" + sig, false},
      {"ZERO WIDTH SPACE after", sig + "\xE2\x80\x8B", false},
      {"INFORMATION SEPARATOR FOUR after", sig + "\x1C", false},
      {"UNIT SEPARATOR before", "\x1F" + sig, false},
      {"NUL after", sig + std::string(1, '\0'), false},
      {"0x prefix", std::string("0x").append(sig, 2), false},
      {"non-hex letter", std::string("g").append(sig, 1), false},
      {"fullwidth digit", std::string("\xEF\xBC\x90").append(sig, 2), false},
      {"not UTF-8", "\xFF" + sig, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifies(manifest_, c.signature, key_), c.valid) << c.name;
  }
}

TEST_F(SignatureText, KeyText) {
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  // The bare digits without the file's line feed. Manifest and signature stay right in every row,
  // so the key text alone decides. The small-order row has the full 64 digits and is refused for
  // the point it encodes, not for its length.
  std::string hex = key_.substr(0, 64);
  const Case cases[] = {
      {"compiled-in form", hex + "\n", true},
      {"upper case", upper(hex), true},
      {"63 bytes", hex.substr(0, 62), false},
      {"33 bytes", hex + "00", false},
      {"odd length", hex.substr(0, 63), false},
      {"empty", "", false},
      {"blank inside", hex.substr(0, 32) + " " + hex.substr(32), false},
      // y = 1: the neutral element, of small order.
      {"small-order point", "01" + std::string(62, '0'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifies(manifest_, signature_, c.key), c.valid) << c.name;
  }
}

TEST_F(SignatureText, RefusesWhatIsNotTheReleaseKeysSignatureOfTheseBytes) {
  // S + L has the same value modulo L but is no longer canonical.
  auto signature = hex_to_array<ed25519::kSignatureSize>(signature_);
  // L, the order of the base point, lowest byte first, as S is stored in bytes 32 to 63 of the
  // signature. The first 32 bytes hold R and stay as they are.
  const auto order =
      hex_to_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds byte by byte from the lowest: a sum of 0x1F0 stores 0xF0 and carries 1 into the next
  // byte.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum =
        std::to_integer<unsigned>(signature[32 + i]) + std::to_integer<unsigned>(order[i]) + carry;
    signature[32 + i] = static_cast<std::byte>(sum & 0xFF);
    carry = sum >> 8;
  }
  // S is below L, and L is below 2^253, so the sum fits into 32 bytes. A carry left over would
  // mean that the bytes no longer hold S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verifies(manifest_, hex::encode(signature), key_)) << "S + L";

  ed25519::Seed other_seed{};
  // Any 32 bytes serve as an Ed25519 seed, so a constant fill gives a usable second key.
  other_seed.fill(std::byte{7});
  EXPECT_FALSE(verifies(manifest_, hex::encode(ed25519::sign(manifest_, other_seed)), key_))
      << "another key's signature";
  // Shows that the refusal above comes from the key that does not match, not from a malformed
  // signature.
  EXPECT_TRUE(verifies(manifest_, hex::encode(ed25519::sign(manifest_, other_seed)),
                       hex::encode(ed25519::public_key_from_seed(other_seed))))
      << "the other key's signature under the other key";

  for (std::size_t i = 0; i < manifest_.size(); ++i) {
    std::string changed = manifest_;
    // Flips one bit, so the byte differs whatever it was: 'v' becomes 'V', and '{' becomes '['.
    // Each position is tried alone, from the first byte to the final line feed.
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    EXPECT_FALSE(verifies(changed, signature_, key_)) << "byte " << i << " changed";
  }
  // White space is dropped around the signature text but not around the manifest, whose bytes are
  // verified exactly as given.
  EXPECT_FALSE(verifies(manifest_ + "\n", signature_, key_)) << "line feed added";
  EXPECT_FALSE(verifies(manifest_.substr(0, manifest_.size() - 1), signature_, key_))
      << "line feed removed";
  std::string crlf = manifest_.substr(0, manifest_.size() - 1) + "\r\n";
  EXPECT_FALSE(verifies(crlf, signature_, key_)) << "line ending changed";
}

}  // namespace
}  // namespace qz
