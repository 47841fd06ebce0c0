// The files of a release as found in the publisher's game folder, checked
// against everything that would keep a player's launcher from installing
// them, and against everything that is not the game's own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "release/exclude.h"
#include "release/problems.h"

namespace qz::release {

struct GameFile {
  // The manifest path: '/'-separated, relative to the folder, UTF-8.
  std::string path;
  // Where it is read from: the file itself, or a link inside the folder to
  // a file inside the folder.
  std::filesystem::path source;
  std::uint64_t size = 0;
  // The file the walk found; the copy refuses any other that stands there
  // by then.
  os::FileIdentity identity;
};

// The signing key's file as the build read it, so that nothing in the folder
// publishes it: not the file itself (by identity, so that a link or a hard
// link is the key too), nor a copy (same size and digest), nor the same key
// in another form (same public key; see holds_private_key).
struct SigningKeyMark {
  os::FileIdentity identity;
  std::uint64_t size = 0;
  std::string sha256;
  // The key's public key text, which any form of the private key gives.
  std::string public_key;
};

struct FolderRules {
  // The signing key, refused wherever it stands; none in tests of the walk.
  const SigningKeyMark* key = nullptr;
  // The file named by --passphrase-file, refused wherever it stands.
  std::optional<os::FileIdentity> passphrase_file;
  std::vector<ExcludePattern> excludes;
};

struct GameFolder {
  std::vector<GameFile> files;
  // What the exclude patterns left out, sorted; directories end in '/'.
  std::vector<std::string> left_out;
  // The patterns, as given, that left nothing out (a mistyped name, or the
  // wrong letter case).
  std::vector<std::string> unmatched_excludes;
};

// Every regular file below `dir`, sorted by path (bytes, so the order is the
// same on every machine). Refused, one line each and all of them reported:
// names that are not UTF-8, that the launcher's path rule refuses or that
// Windows cannot hold, pairs of names that Windows takes for one, names
// that the launcher or the release itself use (`installed.json`,
// `launcher.log`, `.update`, `manifest.json`, `manifest.json.sig` at the
// top), files larger than the launcher fetches; links that lead outside the
// folder or to anything but a regular file; anything that is neither a
// regular file nor a directory (FIFOs, sockets, devices); files the system
// makes up as they are read (/proc); the signing key and the passphrase
// file; a file that is also, by a hard link, one that an exclude pattern
// leaves out. Every file is opened without waiting and read by no one here.
// What an exclude pattern matches is neither published nor judged (a
// directory with all it holds); its files are opened (never read) only to
// compare identities, and only when a file to publish has more than one name.
[[nodiscard]] Checked<GameFolder> gather_game_folder(const std::filesystem::path& dir,
                                                     const FolderRules& rules);

}  // namespace qz::release
