/*
 * Turns the chosen game name into a path under the install directory and launches it; a failure at
 * either step becomes a log line and false.
 */
#include "launcher/game_start.h"

#include <span>

#include "launcher/log.h"
#include "platform/os.h"

namespace qz {

bool start_game(const std::filesystem::path& install_dir, std::string_view game_name) {
  // The same join as for manifest paths: the game name's '/' stay as written.
  auto relative = os::path_from_utf8(game_name);
  if (!relative) {
    log_line(install_dir, "cannot start " + std::string(game_name) + ": " + relative.error().text);
    return false;
  }
  std::filesystem::path program = install_dir / *relative;
  std::vector<os::NativeString> arguments = os::command_line_arguments();
  std::span<const os::NativeString> game_arguments(arguments);
  // subspan(1) on an empty list would be undefined, hence the check. With arguments {launcher, -x}
  // the game is handed {-x}.
  if (!game_arguments.empty()) game_arguments = game_arguments.subspan(1);

  auto started = os::start_process(program, game_arguments, install_dir);
  if (!started) {
    log_line(install_dir,
             "cannot start " + os::path_to_display(program) + ": " + started.error().text);
    return false;
  }
  return true;
}

}  // namespace qz
