/*
 * Turns the first decoding error, if there is one, into a message; an error without a length means
 * that the text ended inside a sequence.
 */
#include "update/utf8_text.h"

#include "platform/utf8.h"

namespace qz {

std::expected<void, std::string> validate_utf8(std::string_view bytes) {
  auto error = utf8::first_error(bytes);
  if (!error) return {};
  std::string index = std::to_string(error->valid_up_to);
  if (!error->error_len)
    return std::unexpected("incomplete utf-8 byte sequence from index " + index);
  return std::unexpected("invalid utf-8 sequence of " + std::to_string(*error->error_len) +
                         " bytes from index " + index);
}

}  // namespace qz
