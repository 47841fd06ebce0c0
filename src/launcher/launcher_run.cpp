#include "launcher/launcher_run.h"

#include "launcher/game_start.h"
#include "launcher/log.h"
#include "launcher/release_config.h"
#include "launcher/update_run.h"
#include "platform/os.h"

namespace qz {

std::filesystem::path resolve_install_dir() {
  auto executable = os::current_executable_path();
  // A path that is only a root has no parent. A bare file name has the empty
  // parent, which still names the working directory when names are joined
  // onto it.
  if (!executable || executable->empty() || *executable == executable->root_path()) return ".";
  return executable->parent_path();
}

std::string resolve_release_url() {
  auto value = os::unicode_env_var(kReleasesUrlVariable.data());
  if (value && !value->empty()) return *value;
  return std::string(default_releases_url());
}

int run_launcher() {
  std::filesystem::path install_dir = resolve_install_dir();
  std::string release_url = resolve_release_url();
  auto game = update_and_choose_game(install_dir, release_url);
  // The launcher that holds the directory starts the game.
  if (!game) return 1;
  // No release was ever installed here, and no game of an older kind stands
  // under the default name: naming that file would only puzzle the player.
  if (!*game && !os::file_info(install_dir / kDefaultGameName)) {
    log_line(install_dir, std::string(kNothingInstalledLine));
    return 1;
  }
  bool started = start_game(install_dir, *game ? **game : std::string(kDefaultGameName));
  return started ? 0 : 1;
}

}  // namespace qz
