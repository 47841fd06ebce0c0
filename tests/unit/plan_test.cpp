/*
 * Checks which manifest entries plan_update selects by comparing them with real files in a
 * temporary install directory. The table test writes the files of each case, plans, and compares
 * the paths of the selected entries; the later tests use ScopedFileFaults to count reads or to
 * refuse an open. A plan holds pointers into its manifest, so tests that look inside a plan keep
 * the manifest in a named variable beside it. A file that cannot be opened belongs in the plan,
 * while an unsafe path gives an error instead of a plan.
 */
#include "update/plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/file_faults.h"
#include "support/release_builders.h"
#include "support/test_support.h"
#include "update/digest.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

using test::entry_for;

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and char may be signed.
std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Keeps the plan's order and its duplicates, so comparing the result checks both. The manifest
// behind the pointers must still be alive.
std::vector<std::string> planned_paths(const UpdatePlan& plan) {
  std::vector<std::string> paths;
  for (const Entry* entry : plan)
    paths.push_back(entry->path);
  return paths;
}

struct PlanCase {
  const char* name;
  // Files to create (content) or directories (nothing), by path.
  std::vector<std::pair<std::string, std::optional<std::string>>> disk;
  std::vector<Entry> entries;
  std::vector<std::string> planned;
};

TEST(PlanUpdate, Cases) {
  const std::string content = "release file\n";
  std::string changed = content;
  // Index 3 is the second 'e' of "release"; flipping its lowest bit gives 'd'. The size stays the
  // same, so just the digest can tell the two contents apart.
  changed[3] ^= 1;
  Entry upper_case = entry_for("a.bin", content);
  upper_case.sha256 = upper(upper_case.sha256);

  const PlanCase cases[] = {
      {"empty manifest", {{"a.bin", content}}, {}, {}},
      {"empty install directory plans everything in manifest order",
       {},
       {entry_for("z.bin", "z"), entry_for("a/b.bin", "b"), entry_for("m.bin", "")},
       {"z.bin", "a/b.bin", "m.bin"}},
      {"matching file is left out", {{"d/a.bin", content}}, {entry_for("d/a.bin", content)}, {}},
      {"path used as written", {{"d/a.bin", content}}, {entry_for("d//./a.bin", content)}, {}},
      {"one changed byte", {{"a.bin", changed}}, {entry_for("a.bin", content)}, {"a.bin"}},
      {"other size", {{"a.bin", content + "x"}}, {entry_for("a.bin", content)}, {"a.bin"}},
      {"empty file matches an empty entry", {{"e", ""}}, {entry_for("e", "")}, {}},
      {"directory at the path", {{"dir", std::nullopt}}, {entry_for("dir", "")}, {"dir"}},
      {"upper-case digest never matches", {{"a.bin", content}}, {upper_case}, {"a.bin"}},
      {"duplicates both matching",
       {{"a.bin", content}},
       {entry_for("a.bin", content), entry_for("a.bin", content)},
       {}},
      {"duplicates both planned",
       {{"a.bin", changed}},
       {entry_for("a.bin", content), entry_for("a.bin", content)},
       {"a.bin", "a.bin"}},
      {"duplicates with different contents",
       {{"a.bin", content}},
       {entry_for("a.bin", content), entry_for("a.bin", changed)},
       {"a.bin"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps files of one case from satisfying entries of the next.
    test::TempDir install;
    for (const auto& [path, file] : c.disk) {
      if (file) {
        test::write_file(install / path, *file);
      } else {
        fs::create_directories(install / path);
      }
    }
    Manifest manifest{"1", 1, "", c.entries};
    auto plan = plan_update(manifest, install.path());
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(planned_paths(*plan), c.planned);
    // The plan refers to the manifest's own entries.
    for (const Entry* entry : *plan) {
      // Paths alone would also match if the plan pointed at copies; the address range shows that
      // it does not.
      EXPECT_TRUE(entry >= manifest.files.data() &&
                  entry < manifest.files.data() + manifest.files.size());
    }
  }
}

TEST(PlanUpdate, ReadsOnlyFilesOfTheRightSize) {
  test::TempDir install;
  test::write_file(install / "short", "abc");
  test::write_file(install / "same", "abc");
  // Files are opened to learn their size; only those of their entry's size
  // are read, so a plan that also lists "short" reads what "same" alone does.
  auto reads_planning = [&](std::vector<Entry> files) {
    int reads = 0;
    test::ScopedFileFaults faults([&](test::FileOp op, const fs::path&) -> std::optional<int> {
      // Returning nullopt lets the operation go ahead, so this hook counts without disturbing
      // anything.
      if (op == test::FileOp::read) ++reads;
      return std::nullopt;
    });
    // The manifest here is a temporary, so the pointers in the plan dangle after this statement;
    // nothing but has_value() may be asked of it.
    auto plan = plan_update({"1", 1, "", std::move(files)}, install.path());
    EXPECT_TRUE(plan.has_value());
    return reads;
  };
  const int same_alone = reads_planning({entry_for("same", "abc")});
  // Without this, a hook that saw no reads would let the comparison below pass as 0 == 0.
  EXPECT_GT(same_alone, 0);
  // "short" holds 3 bytes and its entry says 4, so the size settles it without a read.
  EXPECT_EQ(reads_planning({entry_for("short", "abcd"), entry_for("same", "abc")}), same_alone);
}

TEST(PlanUpdate, UnreadableFileIsPlannedWithoutError) {
  test::TempDir install;
  test::write_file(install / "locked", "abc");
  test::write_file(install / "fine", "abc");
  test::ScopedFileFaults faults([&](test::FileOp op, const fs::path& path) -> std::optional<int> {
    // Both files match their entries; the refused open is the one reason for "locked" to be
    // planned, and "fine" shows that the comparison goes on after it.
    if (op == test::FileOp::open_read && path == install / "locked") return EACCES;
    return std::nullopt;
  });
  Manifest manifest{"1", 1, "", {entry_for("locked", "abc"), entry_for("fine", "abc")}};
  auto plan = plan_update(manifest, install.path());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(planned_paths(*plan), std::vector<std::string>{"locked"});
}

TEST(PlanUpdate, UnsafePathStopsThePlan) {
  test::TempDir install;
  Manifest manifest{
      "1", 1, "", {entry_for("a.bin", "a"), entry_for("../escape", "b"), entry_for("/abs", "c")}};
  auto plan = plan_update(manifest, install.path());
  ASSERT_FALSE(plan.has_value());
  // The error names the first unsafe path in manifest order, so "/abs" is not the one reported,
  // and the harmless "a.bin" before it yields no partial plan.
  EXPECT_EQ(plan.error(), UpdateError::UnsafePath("../escape"));
}

}  // namespace
}  // namespace qz
