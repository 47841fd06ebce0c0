// How the platform layer reports a failure, apart from os.h so that the
// test seam (fault_injection.h), which os.cpp asks, does not include the
// front it serves.
#pragma once

#include <expected>
#include <string>

namespace qz::os {

// A failed operation as the system reports it. `text` is the system's message
// followed by " (os error {code})", or a short description for a failure that
// was detected before reaching the system (code 0 then).
struct OsError {
  int code = 0;
  std::string text;
};

// Builds the OsError for a system error code with the system's own message.
OsError error_from_code(int code);

template <class T>
using OsResult = std::expected<T, OsError>;

}  // namespace qz::os
