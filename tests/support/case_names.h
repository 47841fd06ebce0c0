// Names of table-driven test cases as the test listing shows them.
#pragma once

#include <string>
#include <string_view>

namespace qz::test {

// A readable case name ("10,000 open arrays") as a test name: letters and
// digits kept, every run of other bytes one underscore.
inline std::string case_name(std::string_view readable) {
  std::string name;
  for (char c : readable) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      name.push_back(c);
    } else if (!name.empty() && name.back() != '_') {
      name.push_back('_');
    }
  }
  while (!name.empty() && name.back() == '_')
    name.pop_back();
  return name.empty() ? "unnamed" : name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over cases with a `name`.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace qz::test
