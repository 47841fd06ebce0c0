// One launcher run, from process start to exit status.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qz {

inline constexpr std::string_view kDefaultGameName = "brassvale.exe";
// Logged instead of a start when no manifest names a game and nothing stands
// under the default name.
inline constexpr std::string_view kNothingInstalledLine = "nothing is installed yet";
inline constexpr std::string_view kReleasesUrlVariable = "QZ_RELEASES_URL";

// The directory holding the running executable, kept as derived; "." when the
// system cannot say.
[[nodiscard]] std::filesystem::path resolve_install_dir();

// QZ_RELEASES_URL when set, valid Unicode and not empty, else the compiled-in
// default. Never parsed.
[[nodiscard]] std::string resolve_release_url();

// The whole run; returns the process exit status (0 when the game started).
int run_launcher();

}  // namespace qz
