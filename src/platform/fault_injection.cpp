/*
 * Keeps one process-wide hook, which set_hook replaces and injected_failure asks, with no lock
 * between them.
 */
#include "platform/fault_injection.h"

#include <utility>

namespace qz::os::fault_injection {
namespace {

Hook& installed_hook() {
  static Hook hook;
  return hook;
}

}  // namespace

void set_hook(Hook hook) {
  installed_hook() = std::move(hook);
}

std::optional<OsError> injected_failure(FileOp op, const std::filesystem::path& path) {
  const Hook& hook = installed_hook();
  // Calling an empty std::function would throw.
  if (!hook) return std::nullopt;
  std::optional<int> code = hook(op, path);
  // Only nullopt means success; code 0 still fails.
  if (!code) return std::nullopt;
  return error_from_code(*code);
}

}  // namespace qz::os::fault_injection
