// How the publisher tool reports what is wrong: one line of text per
// problem, every problem found rather than the first, so that a publisher
// mends a folder or a release in one round.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qz::release {

using Problems = std::vector<std::string>;

template <class T>
using Checked = std::expected<T, Problems>;

// The failure of one problem.
[[nodiscard]] inline std::unexpected<Problems> problem(std::string line) {
  return std::unexpected(Problems{std::move(line)});
}

}  // namespace qz::release
