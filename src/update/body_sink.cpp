/*
 * Digests a body as it arrives, holding none of it; a restart drops the count, overrun and digest
 * together.
 */
#include "update/body_sink.h"

#include <algorithm>

namespace qz {

bool usable_validator(std::string_view text) {
  if (text.empty() || text.size() > kValidatorMaxSize) return false;
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::expected<void, UpdateError> DigestSink::restart(std::string_view validator) {
  discard();
  // After discard, so an unusable one leaves it empty.
  if (usable_validator(validator)) validator_ = std::string(validator);
  return {};
}

std::expected<void, UpdateError> DigestSink::append(std::string_view piece) {
  if (overrun_) return {};
  // Cannot wrap, since size_ stops at entry_size_: with 8 of 10 bytes counted, a piece of 5 adds
  // 2.
  std::uint64_t room = entry_size_ - size_;
  if (piece.size() > room) {
    overrun_ = true;
    piece = piece.substr(0, static_cast<std::size_t>(room));
  }
  digest_.add(piece);
  size_ += piece.size();
  return {};
}

void DigestSink::discard() {
  size_ = 0;
  overrun_ = false;
  validator_.clear();
  digest_ = DigestStream{};
}

}  // namespace qz
