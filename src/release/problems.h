// How the publisher tool reports what is wrong: one line of text per
// problem, every problem found rather than the first, so that a publisher
// mends a folder or a release in one round.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "update/windows_names.h"

namespace qz::release {

using Problems = std::vector<std::string>;

template <class T>
using Checked = std::expected<T, Problems>;

// The failure of one problem.
[[nodiscard]] inline std::unexpected<Problems> problem(std::string line) {
  return std::unexpected(Problems{std::move(line)});
}

// `text` with every control character written as \xNN, so that a name or
// a version shown in a report cannot move the cursor or forge a line.
[[nodiscard]] std::string printable(std::string_view text);

// Something the publisher should know that stops nothing: written to stderr
// at once as "qz-release: warning: {line}".
void warn(const std::string& line);

// The report of two paths that Windows takes for one name.
[[nodiscard]] std::string describe_clash(const WindowsNameClash& clash);

}  // namespace qz::release
