// A patch whose file operations fail one by one: whatever fails, the
// installed release stays as it is, and the next start installs the new
// pack byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fetch/http_agent.h"
#include "launcher/file_download.h"
#include "launcher/update_run.h"
#include "support/file_faults.h"
#include "support/http_server.h"
#include "support/patch_release.h"
#include "support/release_builders.h"
#include "support/test_platform.h"
#include "support/test_support.h"
#include "update/install_layout.h"
#include "update/manifest.h"

namespace qz {
namespace {
namespace fs = std::filesystem;
using test::FileOp;

const test::PackVersions kPacks = test::pack_changed_twice(21);
const std::string& kOldPack = kPacks.old_pack;
const std::string& kNewPack = kPacks.new_pack;

class PatchFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serve_block_index(server_, pack_, test::block_index_for(pack_, kNewPack));
    server_.start();
  }

  void install_old(const fs::path& dir) const { test::install_pack_release(dir, kOldPack); }

  std::string url() const { return server_.url("/rel/manifest.json"); }

  const std::string old_manifest_ = test::pack_release("1", kOldPack);
  const std::string new_manifest_ = test::pack_release("2", kNewPack);
  test::HttpServer server_;
  const Entry pack_ = test::publish_pack_release(server_, kNewPack);
};

// Each file operation of the patch (reads of the old copy, the partial body
// and its validator, the keep) fails in turn with a system error: the patch
// ends with that FileError, or goes on without what failed (an old copy
// that cannot be read is fetched whole). The partial body holds a beginning
// of the new pack, and the next start completes the release.
TEST_F(PatchFaults, EveryFileOperationFailedInTurnThenTheNextStart) {
  const Manifest manifest = parse_manifest(new_manifest_).value();
  const Entry* pack = nullptr;
  for (const Entry& entry : manifest.files) {
    if (entry.path == pack_.path) pack = &entry;
  }
  ASSERT_NE(pack, nullptr);
  const std::vector<const Entry*> entries = {pack};
  const auto& codes = test::kInjectedFileErrors;

  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    ASSERT_LT(n, 500) << "the sweep never ended";
    test::TempDir install;
    install_old(install.path());
    const int code = codes[n % std::size(codes)];
    int count = 0;
    std::optional<FileOp> fired;
    std::expected<void, UpdateError> result;
    {
      HttpAgent agent = new_http_agent();
      test::ScopedFileFaults faults([&](FileOp op, const fs::path&) -> std::optional<int> {
        if (++count != n) return std::nullopt;
        fired = op;
        return code;
      });
      result = download_files(agent, install.path(), url(), manifest, entries, {});
    }
    EXPECT_EQ(test::read_file(install / "data/pack.bin"), kOldPack);
    EXPECT_EQ(test::read_file(install / "installed.json"), old_manifest_);
    if (!fired) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_GT(failures, 0) << "no operation failed the patch";
      break;
    }
    if (!result) {
      ++failures;
      EXPECT_EQ(result.error(), UpdateError::FileError(os::error_from_code(code).text));
    }
    // A kept body is staged in the same start without being read again: it
    // must be the pack. A partial body is continued: it must begin it.
    const fs::path kept =
        install_layout::kept_body(install.path(), pack_.sha256, os::FileMode::regular);
    if (fs::exists(kept)) {
      EXPECT_TRUE(test::read_file(kept) == kNewPack);
    }
    const fs::path partial =
        install_layout::partial_body(install.path(), pack_.sha256, os::FileMode::regular);
    if (fs::exists(partial)) {
      std::string begun = test::read_file(partial);
      EXPECT_TRUE(kNewPack.starts_with(begun)) << begun.size() << " bytes kept";
    }

    auto game = update_and_choose_game(install.path(), url());
    ASSERT_TRUE(game.has_value());
    EXPECT_EQ(*game, std::optional<std::string>("game.sh"));
    EXPECT_EQ(test::read_file(install / "data/pack.bin"), kNewPack)
        << test::launcher_log(install.path());
    EXPECT_EQ(test::read_file(install / "installed.json"), new_manifest_);
    EXPECT_FALSE(fs::exists(install / ".update"));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qz
