// The proxy variables that would carry loopback requests of a test away.
#pragma once

#include <array>
#include <optional>

#include "support/test_platform.h"

namespace qz::test {

inline constexpr std::array<const char*, 5> kProxyVariables = {
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// Unsets them in this process, for tests that make requests themselves.
inline void clear_proxy_environment() {
  for (const char* name : kProxyVariables)
    set_env_var(name, std::nullopt);
}

}  // namespace qz::test
