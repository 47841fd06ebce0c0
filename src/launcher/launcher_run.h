// One launcher run, from process start to exit status, and its log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qz {

inline constexpr std::string_view kDefaultGameName = "brassvale.exe";
inline constexpr std::string_view kReleasesUrlVariable = "QZ_RELEASES_URL";

// The directory holding the running executable, kept as derived; "." when the
// system cannot say.
std::filesystem::path resolve_install_dir();

// QZ_RELEASES_URL when set, valid Unicode and not empty, else the compiled-in
// default. Never parsed.
std::string resolve_release_url();

// Appends the message and a line feed to launcher.log; opened and closed for
// every line. A line that cannot be written is dropped without a report.
void log_line(const std::filesystem::path& install_dir, std::string_view message);

// The whole run; returns the process exit status (0 when the game started).
int run_launcher();

}  // namespace qz
