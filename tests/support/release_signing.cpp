#include "support/release_signing.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace qz::test {

std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    text.push_back(kDigits[std::to_integer<unsigned>(b) >> 4]);
    text.push_back(kDigits[std::to_integer<unsigned>(b) & 0xF]);
  }
  return text;
}

std::string hex_to_bytes(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

ed25519::Seed test_release_seed() {
  std::string text = read_file(std::filesystem::path(QZ_TEST_FIXTURES) / "keys/test_release.seed");
  std::string bytes = hex_to_bytes(text.substr(0, 64));
  ed25519::Seed seed{};
  std::memcpy(seed.data(), bytes.data(), std::min(seed.size(), bytes.size()));
  return seed;
}

std::string signature_text(std::string_view manifest, const ed25519::Seed& seed) {
  return to_hex(ed25519::sign(manifest, seed)) + "\n";
}

}  // namespace qz::test
