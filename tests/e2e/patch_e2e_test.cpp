// The real launcher patches a changed pack from its old copy: only the
// missing pieces cross the link, in Range requests, and whatever the block
// index says (missing, lying, oversized) or the server does (no ranges, a
// cut), the pack installed is the signed one.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/patch_release.h"
#include "support/release_builders.h"
#include "support/test_support.h"
#include "update/block_index.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

using test::random_bytes;

constexpr std::size_t kPackSize = 1536 * 1024;
const std::string kOldPack = random_bytes(kPackSize, 11);
const std::string kChange = random_bytes(96 * 1024, 12);

class Patch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher");
    test::install_pack_release(install_.path(), kOldPack);
    server_.start();
  }

  // Publishes release 2 with `pack`, served with ranges as `file` says; the
  // index is the test's to serve.
  Entry publish(const std::string& pack, test::RangedFile file = {}) {
    return test::publish_pack_release(server_, pack, std::move(file));
  }
  void serve_index(const Entry& entry, std::string index) {
    test::serve_block_index(server_, entry, std::move(index));
  }

  void run() { (void)test::run_launcher(install_.path(), server_.url("/rel/manifest.json")); }

  std::string log() const { return test::launcher_log(install_.path()); }
  std::string installed_pack() const { return test::read_file(install_ / "data/pack.bin"); }

  // The bytes the launcher says a patch of the pack fetches, or -1.
  long long patched_bytes() const {
    const std::string prefix = "patching data/pack.bin: ";
    std::string text = log();
    std::size_t at = text.rfind(prefix);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + prefix.size()));
  }

  // The Range headers of the pack's requests since `from`.
  std::vector<std::string> pack_ranges(std::size_t from = 0) const {
    std::vector<std::string> ranges;
    auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].target == "/rel/data/pack.bin") ranges.push_back(requests[i].range);
    }
    return ranges;
  }
  // Whether the pack was asked for whole since `from`.
  bool fetched_whole(std::size_t from = 0) const {
    auto ranges = pack_ranges(from);
    return std::find(ranges.begin(), ranges.end(), "") != ranges.end();
  }

  test::TempDir install_;
  test::HttpServer server_;
};

TEST_F(Patch, FetchesOnlyWhatTheOldCopyLacks) {
  struct Case {
    const char* name;
    std::string pack;
  };
  const std::vector<Case> cases = {
      {"changed in the middle",
       kOldPack.substr(0, 700000) + kChange + kOldPack.substr(700000 + kChange.size())},
      {"appended", kOldPack + kChange},
      {"inserted at the front", kChange + kOldPack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(install_ / "data/pack.bin", kOldPack);
    std::size_t before = server_.requests().size();
    Entry entry = publish(c.pack);
    serve_index(entry, test::block_index_for(entry, c.pack));
    run();
    EXPECT_EQ(installed_pack(), c.pack);
    long long fetched = patched_bytes();
    EXPECT_GE(fetched, static_cast<long long>(kChange.size()));
    EXPECT_LE(fetched, static_cast<long long>(kChange.size() + 2 * kChunkParams.greatest));
    EXPECT_NE(log().find("patching data/pack.bin: " + std::to_string(fetched) + " of " +
                         std::to_string(c.pack.size()) + " bytes"),
              std::string::npos);
    auto ranges = pack_ranges(before);
    EXPECT_FALSE(ranges.empty());
    for (const std::string& range : ranges)
      EXPECT_TRUE(range.starts_with("bytes=") && !range.ends_with("-")) << range;
  }
}

TEST_F(Patch, AMovedPackIsPatchedFromTheFileItLeaves) {
  // The pack moves to another folder with a small change; the old path is
  // dropped. Only a file that still has the size installed.json lists
  // serves.
  const std::string pack =
      kOldPack.substr(0, 600000) + kChange + kOldPack.substr(600000 + kChange.size());
  struct Case {
    const char* name;
    std::string old_file;
    bool patched;
  };
  const std::vector<Case> cases = {
      {"the file as installed", kOldPack, true},
      {"a file of another size", kOldPack.substr(0, kOldPack.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::install_pack_release(install_.path(), kOldPack);
    test::write_file(install_ / "data/pack.bin", c.old_file);
    fs::remove_all(install_ / "content");
    fs::remove(install_ / "launcher.log");
    std::size_t before = server_.requests().size();
    const Entry entry = test::publish_pack_release(server_, pack, {}, "content/pack.bin");
    serve_index(entry, test::block_index_for(entry, pack));
    run();
    EXPECT_EQ(test::read_file(install_ / "content/pack.bin"), pack) << log();
    EXPECT_FALSE(fs::exists(install_ / "data/pack.bin"));
    const std::string prefix = "patching content/pack.bin: ";
    std::size_t at = log().find(prefix);
    ASSERT_EQ(at != std::string::npos, c.patched) << log();
    bool whole = false;
    auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target == "/rel/content/pack.bin" && requests[i].range.empty()) whole = true;
    }
    EXPECT_EQ(whole, !c.patched);
    if (c.patched) {
      long long fetched = std::stoll(log().substr(at + prefix.size()));
      EXPECT_LE(fetched, static_cast<long long>(kChange.size() + 2 * kChunkParams.greatest));
    }
  }
}

TEST_F(Patch, AnythingButAFittingIndexAndRangesEndsInTheWholeFile) {
  const std::string pack =
      kOldPack.substr(0, 500000) + kChange + kOldPack.substr(500000 + kChange.size());
  const Entry entry = test::entry_for("data/pack.bin", pack);
  const std::string good_index = test::block_index_for(entry, pack);
  std::string garbled = good_index;
  for (std::size_t at = kBlockIndexHeaderSize + 4; at < garbled.size(); at += kBlockIndexRecordSize)
    garbled[at] = static_cast<char>(garbled[at] ^ 1);
  const std::string other_pack = random_bytes(kPackSize, 13);

  struct Case {
    const char* name;
    // The index served, or none; a stream of 1 GiB when `huge`.
    std::optional<std::string> index;
    bool huge = false;
    bool ranges = true;
    // Whether a patch is planned (and then found wrong) before the whole file.
    bool patch_logged = false;
  };
  const std::vector<Case> cases = {
      {"no index (an older release)", std::nullopt},
      {"blocks that match nothing", garbled},
      // The old pack's own chunks under the new pack's name: every block is
      // found, and the body put together is the old pack.
      {"block hashes that match but bytes that do not", test::block_index_for(entry, kOldPack),
       false, true, true},
      {"the index of another file",
       test::block_index_for(test::entry_for("data/pack.bin", other_pack), other_pack)},
      {"an index of 1 GiB", std::nullopt, true},
      {"a server without ranges", good_index, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(install_ / "data/pack.bin", kOldPack);
    fs::remove(install_ / "launcher.log");
    std::size_t before = server_.requests().size();
    test::RangedFile file;
    file.honour_range = c.ranges;
    publish(pack, file);
    if (c.index)
      serve_index(entry, *c.index);
    else if (c.huge)
      server_.stream("/rel/" + block_index_path(entry), 1ULL << 30);
    else
      server_.route("/rel/" + block_index_path(entry), 404, "");
    run();
    EXPECT_EQ(installed_pack(), pack) << log();
    EXPECT_EQ(patched_bytes() >= 0, c.patch_logged) << log();
    EXPECT_TRUE(fetched_whole(before));
    EXPECT_NE(log().find("release 2 ready"), std::string::npos) << log();
  }
}

TEST_F(Patch, ACutPatchGoesOnAtTheNextStartFromWhatWasWritten) {
  // Two changes far apart: the first range arrives, the second is cut, and
  // the whole download that follows in that start is cut at the same byte.
  std::string pack = kOldPack;
  pack.replace(100000, 50000, random_bytes(50000, 14));
  pack.replace(1200000, 50000, random_bytes(50000, 15));
  test::RangedFile file;
  file.cut_at = 1210000;
  Entry entry = publish(pack, file);
  serve_index(entry, test::block_index_for(entry, pack));
  run();
  EXPECT_EQ(installed_pack(), kOldPack);
  const long long first = patched_bytes();
  ASSERT_GT(first, 0) << log();

  std::size_t before = server_.requests().size();
  publish(pack);
  run();
  EXPECT_EQ(installed_pack(), pack) << log();
  const long long second = patched_bytes();
  EXPECT_GT(second, 0);
  EXPECT_LT(second, first);
  for (const std::string& range : pack_ranges(before)) {
    ASSERT_TRUE(range.starts_with("bytes="));
    EXPECT_GE(std::stoull(range.substr(6)), 1200000u) << range;
  }
}

}  // namespace
}  // namespace qz
