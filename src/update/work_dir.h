// The work directory belongs to the launcher alone. Everything in it (the
// switch marker, backups, staged files, partial bodies) is moved into the
// install directory or started as the game, so nothing in it may come from
// anyone else: it is made for the running user alone, and one that stands is
// used only when it is a directory of that user that no one else can write
// into.
#pragma once

#include <expected>
#include <filesystem>

#include "update/update_error.h"

namespace qz {

// Makes the work directory ready before something is put into it: created
// for the running user alone when missing. One that stands and is not the
// launcher's own (a link, a file, another user's directory, one that others
// may write into) is not used: FileError.
[[nodiscard]] std::expected<void, UpdateError> open_work_dir(
    const std::filesystem::path& install_dir);

// What a start finds at the work directory's name, before anything in it is
// used. The launcher's own directory has every link below it removed, never
// followed. Anything else is removed, never followed into; only when it
// cannot be removed is the result an error, saying why it is not the
// launcher's own, and nothing in it may be used. Nothing at the name is
// success.
[[nodiscard]] std::expected<void, UpdateError> claim_work_dir(
    const std::filesystem::path& install_dir);

}  // namespace qz
