// The launcher's one output: launcher.log in the install directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace qz {

// Appends the message and a line feed to launcher.log; opened and closed for
// every line. A line that cannot be written is dropped without a report.
void log_line(const std::filesystem::path& install_dir, std::string_view message);

}  // namespace qz
