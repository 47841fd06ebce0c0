// The check that fetched bytes are UTF-8 text, with the decoder's messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qz {

// Nothing when `bytes` is valid UTF-8; otherwise "invalid utf-8 sequence of
// {} bytes from index {}" (the length of the longest valid prefix of the bad
// sequence, then the offset of its first byte) or, when the text ends inside
// a sequence that could still be valid, "incomplete utf-8 byte sequence from
// index {}".
[[nodiscard]] std::expected<void, std::string> validate_utf8(std::string_view bytes);

}  // namespace qz
