#include "launcher/log.h"

#include <string>

#include "platform/os.h"
#include "update/install_layout.h"

namespace qz {

void log_line(const std::filesystem::path& install_dir, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  // The log is the only channel: nowhere is left to report its own failure.
  (void)os::append_to_file(install_layout::log_file(install_dir), line);
}

}  // namespace qz
