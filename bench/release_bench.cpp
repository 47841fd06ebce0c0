// Publishes a release for the end-to-end figures (bench/e2e.sh): files of a
// given total size and count below a directory, a shell-script game among
// them, then manifest.json and manifest.json.sig signed with the key derived
// from a seed file (64 hex digits), so that a launcher trusting that key
// accepts it.
//
// Usage: release_bench <empty directory> <total MiB> <file count> <seed file>
//                      [path length]
// A path length pads each data file's name to that many bytes, for a
// manifest of a given size (bench/manifest_memory.sh).
// Output: version=<v> files=<n> bytes=<total> largest=<bytes> game=<path>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "noise.h"
#include "platform/ed25519.h"
#include "platform/os.h"
#include "update/digest.h"
#include "update/hex.h"

namespace {
namespace fs = std::filesystem;

constexpr const char* kGamePath = "bin/game";
// Exits at once: the figures are about the update, not the game.
constexpr std::string_view kGameScript = "#!/bin/sh\nexit 0\n";

using qz::bench::Noise;

// One file of an eighth of the total, as a large game archive would be, and
// the rest in sizes from 3 to 11 units, the last taking what is left.
std::vector<std::uint64_t> data_sizes(std::uint64_t total, int count) {
  std::vector<std::uint64_t> sizes{total / 8};
  std::uint64_t rest = total - sizes.front();
  const int weights[] = {3, 5, 7, 9, 11};
  std::uint64_t units = 0;
  for (int i = 1; i < count; ++i)
    units += weights[i % 5];
  const std::uint64_t unit = units ? rest / units : 0;
  std::uint64_t used = 0;
  for (int i = 1; i < count; ++i) {
    sizes.push_back(i + 1 == count ? rest - used : unit * weights[i % 5]);
    used += sizes.back();
  }
  return sizes;
}

bool read_seed(const fs::path& file, qz::ed25519::Seed& seed) {
  auto text = qz::os::read_whole_file(file);
  if (!text || text->size() < 2 * seed.size()) return false;
  auto bytes = qz::hex::decode(std::string_view(*text).substr(0, 2 * seed.size()));
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return true;
}

struct Published {
  std::string path;
  std::string sha256;
  std::uint64_t size;
};

bool publish(const fs::path& dir, const std::string& path, const std::string& body,
             qz::os::FileMode mode, std::vector<Published>& files) {
  fs::path file = dir / path;
  if (!qz::os::create_directories(file.parent_path()) || !qz::os::write_file(file, body, mode)) {
    std::fprintf(stderr, "release_bench: cannot write %s\n", file.c_str());
    return false;
  }
  files.push_back({path, qz::sha256_text(body), body.size()});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: release_bench <empty directory> <total MiB> <file count> <seed> "
                 "[path length]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
  const int count = std::atoi(argv[3]);
  const std::size_t path_length = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;
  qz::ed25519::Seed seed{};
  if (total == 0 || count < 2 || !read_seed(argv[4], seed)) {
    std::fprintf(stderr, "release_bench: needs a size, at least 2 files and a seed file\n");
    return 2;
  }

  // The game is one of the files and part of the total.
  std::vector<Published> files;
  if (!publish(dir, kGamePath, std::string(kGameScript), qz::os::FileMode::executable, files)) {
    return 1;
  }
  Noise noise;
  std::string body;
  std::uint64_t largest = kGameScript.size();
  const auto sizes = data_sizes(total - kGameScript.size(), count - 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "data/pack%02zu/file%03zu", i % 12, i);
    std::string path = name;
    if (path.size() + 4 < path_length) path.append(path_length - path.size() - 4, 'x');
    path += ".bin";
    body.resize(sizes[i]);
    noise.fill(body);
    if (!publish(dir, path, body, qz::os::FileMode::regular, files)) return 1;
    largest = std::max<std::uint64_t>(largest, sizes[i]);
  }

  const std::string version = "bench-" + std::string(argv[2]) + "MiB";
  std::string manifest = "{\n  \"version\": \"" + version + "\",\n  \"protocol\": 1,\n";
  manifest += "  \"game\": \"" + std::string(kGamePath) + "\",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    manifest += i ? ",\n    " : "\n    ";
    manifest += "{\"path\": \"" + files[i].path + "\", \"sha256\": \"" + files[i].sha256 +
                "\", \"size\": " + std::to_string(files[i].size) + "}";
  }
  manifest += "\n  ]\n}\n";
  const std::string signature = qz::hex::encode(qz::ed25519::sign(manifest, seed)) + "\n";
  if (!qz::os::write_file(dir / "manifest.json", manifest) ||
      !qz::os::write_file(dir / "manifest.json.sig", signature)) {
    std::fprintf(stderr, "release_bench: cannot write the manifest or its signature\n");
    return 1;
  }
  std::printf("version=%s files=%zu bytes=%llu largest=%llu game=%s\n", version.c_str(),
              files.size(), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(largest), kGamePath);
  return 0;
}
