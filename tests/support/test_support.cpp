#include "support/test_support.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace qz::test {
namespace fs = std::filesystem;

TempDir::TempDir() : path_(make_temp_directory()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

bool can_make_links(const fs::path& dir) {
  const fs::path probe = dir / "link probe";
  std::error_code error;
  fs::create_symlink("target", probe, error);
  if (error) return false;
  fs::remove(probe, error);
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  return std::move(contents).str();
}

void write_file(const fs::path& path, std::string_view contents, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  if (executable) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
}

std::optional<GameRecord> wait_for_game_record(const fs::path& record, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(record)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the game never wrote " << record;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string contents = read_file(record);
  GameRecord parsed;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] == '\0') {
      fields.push_back(contents.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.empty()) {
    ADD_FAILURE() << "empty game record";
    return std::nullopt;
  }
  parsed.cwd = fields.front();
  parsed.args.assign(fields.begin() + 1, fields.end());
  return parsed;
}

}  // namespace qz::test
