/*
 * Gives tests scratch directories, whole-file reading and writing, launcher runs and repeatable
 * bytes. Files are opened through open_file and programs started through run_program, which keeps
 * system calls out of this code. A file or record that cannot be read is reported to the running
 * test, and the caller goes on with an empty or partial value. run_launcher may return before the
 * game has written its record, so wait_for_game_record polls for it.
 */
#include "support/test_support.h"

#include <cstdio>
#include <memory>
#include <random>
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
    // The iterator enters a directory only on the next increment, so access added here comes in
    // time to list it. Links are skipped because fs::permissions follows them and would change a
    // target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // The walk yields what lies below path_, not path_ itself.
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

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string path_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file(const fs::path& path) {
  File in(open_file(path, "rb"));
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::string contents;
  char buffer[65536];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, in.get()))
    contents.append(buffer, count);
  // fread returns 0 at the end and on an error alike; only ferror tells them apart.
  if (std::ferror(in.get())) ADD_FAILURE() << "cannot read " << path;
  return contents;
}

void write_file(const fs::path& path, std::string_view contents, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  File out(open_file(path, "wb"));
  ASSERT_TRUE(out) << "cannot write " << path;
  bool written = std::fwrite(contents.data(), 1, contents.size(), out.get()) == contents.size();
  // fclose writes out what is still buffered, so a failed write may show only here. It stands left
  // of && to run even after a short fwrite, and release() keeps the deleter from closing again.
  written = std::fclose(out.release()) == 0 && written;
  ASSERT_TRUE(written) << "cannot write " << path;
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
  // Each NUL ends a field, so empty arguments survive: a directory, "a" and "" come back as two
  // arguments.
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
  // The record is UTF-8 text.
  const std::string& cwd = fields.front();
  parsed.cwd = fs::path(std::u8string(cwd.begin(), cwd.end()));
  parsed.args.assign(fields.begin() + 1, fields.end());
  return parsed;
}

RunResult run_launcher(const fs::path& install_dir, const std::string& releases_url) {
  RunOptions options;
  options.env = {{"QZ_RELEASES_URL", releases_url}};
  options.cwd = install_dir;
  return run_program(install_dir / "qz-launcher", options);
}

std::string launcher_log(const fs::path& install_dir) {
  return fs::exists(install_dir / "launcher.log") ? read_file(install_dir / "launcher.log") : "";
}

// The i / 251 term shifts each run of 251 bytes by one: with seed 7, byte 250 is 244 and byte 251
// is 1, not 0 again. The whole repeats only after 251 * 251 = 63001 bytes.
std::string pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * seed + i / 251) % 251);
  return bytes;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

}  // namespace qz::test
