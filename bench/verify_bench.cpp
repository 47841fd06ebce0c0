// The verify figure: plan_update over an up-to-date installation of 2 GiB in
// a few hundred files, with the page cache warm, side by side with
// `openssl dgst -sha256` and coreutils `sha256sum` over the same files.
//
// Usage: verify_bench <empty directory>  (bench/verify.sh makes and removes it)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "noise.h"
#include "platform/os.h"
#include "update/digest.h"
#include "update/plan.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTotalBytes = 2ull << 30;
constexpr int kFiles = 300;
constexpr int kRounds = 3;

using qz::bench::Noise;

std::vector<std::uint64_t> file_sizes() {
  // Sizes from 3 to 11 units, the last file taking what is left.
  const int weights[] = {3, 5, 7, 9, 11};
  std::uint64_t units = 0;
  for (int i = 0; i < kFiles; ++i)
    units += weights[i % 5];
  const std::uint64_t unit = kTotalBytes / units;
  std::vector<std::uint64_t> sizes;
  std::uint64_t used = 0;
  for (int i = 0; i < kFiles; ++i) {
    sizes.push_back(i + 1 == kFiles ? kTotalBytes - used : unit * weights[i % 5]);
    used += sizes.back();
  }
  return sizes;
}

bool generate(const fs::path& dir, qz::Manifest& manifest) {
  Noise noise;
  std::string body;
  const auto sizes = file_sizes();
  for (int i = 0; i < kFiles; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "data/pack%02d/file%03d.bin", i % 12, i);
    body.resize(sizes[i]);
    noise.fill(body);
    fs::path file = dir / path;
    if (!qz::os::create_directories(file.parent_path()) || !qz::os::write_file(file, body)) {
      std::fprintf(stderr, "verify: cannot write %s\n", file.c_str());
      return false;
    }
    manifest.files.push_back({path, qz::sha256_text(body), body.size()});
  }
  return true;
}

// Runs a reference tool over the files, its output discarded; seconds taken,
// or a negative number when it cannot run.
double time_tool(const std::vector<std::string>& argv_text) {
  std::vector<char*> argv;
  for (const std::string& arg : argv_text)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int code = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double time_plan(const qz::Manifest& manifest, const fs::path& dir) {
  auto start = Clock::now();
  auto plan = qz::plan_update(manifest, dir);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!plan || !plan->empty()) {
    std::fprintf(stderr, "verify: the installation is not up to date for the plan\n");
    return -1;
  }
  return seconds;
}

void print_figure(const char* name, double seconds) {
  double mib = static_cast<double>(kTotalBytes) / (1 << 20);
  std::printf("  %-24s %7.3f s  %8.1f MiB/s\n", name, seconds, mib / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: verify_bench <empty directory>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  qz::Manifest manifest{"bench", 1, "", {}};
  std::printf("verify: %d files, %llu MiB\n", kFiles,
              static_cast<unsigned long long>(kTotalBytes >> 20));
  if (!generate(dir, manifest)) return 1;

  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  std::vector<std::string> sha256sum = {"sha256sum"};
  for (const qz::Entry& entry : manifest.files) {
    openssl.push_back((dir / entry.path).string());
    sha256sum.push_back((dir / entry.path).string());
  }

  // One pass to warm the page cache, then the best of a few interleaved
  // rounds, so that drift on a shared machine hits every contender alike.
  if (time_plan(manifest, dir) < 0) return 1;
  double best_plan = 1e9, best_openssl = 1e9, best_sha256sum = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double plan = time_plan(manifest, dir);
    double ossl = time_tool(openssl);
    double coreutils = time_tool(sha256sum);
    if (plan < 0 || ossl < 0 || coreutils < 0) {
      std::fprintf(stderr, "verify: a contender failed to run\n");
      return 1;
    }
    best_plan = std::min(best_plan, plan);
    best_openssl = std::min(best_openssl, ossl);
    best_sha256sum = std::min(best_sha256sum, coreutils);
  }

  print_figure("plan_update", best_plan);
  print_figure("openssl dgst -sha256", best_openssl);
  print_figure("sha256sum", best_sha256sum);
  double ratio = best_openssl / best_plan;
  std::printf("  plan_update vs openssl:   %.3fx (target >= 0.95x: %s)\n", ratio,
              ratio >= 0.95 ? "met" : "NOT met");
  std::printf("  plan_update vs sha256sum: %.3fx\n", best_sha256sum / best_plan);
  return 0;
}
