/*
 * Builds small project trees on the real file system through ScanProject and compares what
 * discover_project_files returns with the exact list of keys or the exact error. Tests that expect
 * a listing go through discover_ok, while those that expect a failure call the function directly
 * and check message and path. Since the walk meets entries in whatever order the file system gives
 * them, listings are compared after the function's own sort, and the hard link test accepts either
 * order. Names differing only in letter case appear together, so the expectations need a
 * case-sensitive file system.
 */
#include "core/project_dataset/traversal.h"

#include <gtest/gtest.h>

#include "core/project_dataset/tests/scan_fixture.h"

namespace corv::project_discovery {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using scan_test::ScanProject;

// A failed scan is reported here and then yields an empty list, so the caller's comparison still
// runs. Without the EXPECT_TRUE, an error would pass for an empty project. The streamed error() is
// evaluated only when the check fails, as it must be, because a successful result holds no error.
Paths discover_ok(const ScanProject& project) {
  auto found = discover_project_files(project.root());
  EXPECT_TRUE(found) << found.error().to_string();
  return found.value_or(Paths{});
}

TEST(TraversalTest, OnlyReceiverLogNamesOfRegularFilesQualify) {
  ScanProject project;
  project.write("a.CSV", "x");
  project.write("b.csv.txt", "x");
  project.write(".c.csv", "x");
  project.write("csv", "x");
  project.write(".csv", "x");
  // A directory is entered whatever its ending, so d.csv never becomes a candidate itself and,
  // being empty, adds nothing.
  fs::create_directories(project.root() / "d.csv");
  EXPECT_EQ(discover_ok(project), Paths{"a.CSV"});
}

TEST(TraversalTest, ControlAndHiddenFoldersAreNotEntered) {
  ScanProject project;
  project.write("Corvantiline.project/inside.csv", "x");
  project.write(".git/objects/x.csv", "x");
  project.write("corvantiline.project/kept.csv", "x");  // another letter case is an ordinary folder
  project.write("deep/er/still/z.csv", "x");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(discover_ok(project), (Paths{"corvantiline.project/kept.csv", "deep/er/still/z.csv"}));
}

TEST(TraversalTest, LinksAddTheirTargetOnceAndFoldersLinksAreNeverFollowed) {
  ScanProject project;
  project.write("logs/y.csv", "x");
  project.write("../outside/o.csv", "x");
  // Resolves to logs/y.csv, so it has the same identity and the same key as the file itself;
  // add_candidate accepts that repeat silently, whichever of the two comes first.
  fs::create_symlink(project.root() / "logs/y.csv", project.root() / "x.csv");
  fs::create_symlink(project.scratch() / "outside/o.csv", project.root() / "o.csv");
  fs::create_symlink(project.root() / "logs", project.root() / "linked-logs");
  fs::create_symlink(project.root(), project.root() / "logs/loop");  // a cycle for a walk that follows links
  fs::create_symlink(project.root() / "missing.csv", project.root() / "dangling.csv");
  fs::create_symlink(project.root() / "self.csv", project.root() / "self.csv");
  // The target qualifies, but the link's own name is checked first and fails.
  fs::create_symlink(project.root() / "logs/y.csv", project.root() / "to-non-log.txt");
  EXPECT_EQ(discover_ok(project), Paths{"logs/y.csv"});
}

TEST(TraversalTest, HardLinksToOneFileAreRefused) {
  ScanProject project;
  project.write("a.csv", "x");
  fs::create_directories(project.root() / "b");
  // Neither name is a link to resolve, so the two keep different keys while sharing one device and
  // inode, which is what add_candidate refuses.
  fs::create_hard_link(project.root() / "a.csv", project.root() / "b/a.csv");
  auto found = discover_project_files(project.root());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code(), "duplicate_project_file_target");
  const std::string& message = found.error().message();
  const bool a_first = message == "project file paths a.csv and b/a.csv resolve to the same file";
  const bool b_first = message == "project file paths b/a.csv and a.csv resolve to the same file";
  EXPECT_TRUE(a_first || b_first) << message;
  // The error carries the path met second, below the canonical root, which can differ from root()
  // if a parent folder is a link.
  const fs::path second = fs::canonical(project.root()) / (a_first ? "b/a.csv" : "a.csv");
  EXPECT_EQ(found.error().path(), second);
}

TEST(TraversalTest, ResultIsSortedByBytes) {
  ScanProject project;
  // Byte values decide: 'B' (0x42) sorts before 'a' (0x61), and after the shared "a" come '-'
  // (0x2D), '.' (0x2E) and '/' (0x2F). "a.csv" precedes "a.csv2.csv" as its prefix.
  for (const char* name : {"a.csv2.csv", "b.csv", "B.csv", "a.csv", "a/b.csv", "a-b.csv"}) project.write(name, "x");
  EXPECT_EQ(discover_ok(project), (Paths{"B.csv", "a-b.csv", "a.csv", "a.csv2.csv", "a/b.csv", "b.csv"}));
}

TEST(TraversalTest, AnEmptyFolderHasNoCandidates) {
  ScanProject project;
  EXPECT_EQ(discover_ok(project), Paths{});
}

TEST(TraversalTest, AFolderThatIsGoneIsAClearError) {
  ScanProject project;
  const fs::path gone = project.scratch() / "gone";
  auto found = discover_project_files(gone);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(),
            "invalid_path: project root " + gone.string() +
                " cannot be canonicalized: No such file or directory (os error 2)");
  // The path is the one passed in, as no canonical form exists for a missing folder.
  EXPECT_EQ(found.error().path(), gone);
}

TEST(TraversalTest, EntriesThatNoKeyCanWriteAreSkippedBesideGoodLogs) {
  ScanProject project;
  project.write("fine.csv", "x");
  project.write("logs/kept.csv", "x");
  // A hex escape takes in every hex digit that follows, so it must be followed by a character such
  // as '.' or '/', not by a letter from a to f.
  project.write("bad\xff.csv", "x");      // a file name that is not UTF-8
  project.write("dir\xfe/a.csv", "x");    // a folder name that is not UTF-8
  project.write("a\\b.csv", "x");         // a key would read the backslash as a separator
  project.write("back\\slash/c.csv", "x");
  project.write("c:x.csv", "x");          // a key would read a drive
  project.write("c:/d.csv", "x");
  // A link with a good name whose target lies below a folder no key can write.
  fs::create_symlink(project.root() / "dir\xfe/a.csv", project.root() / "to-bad-folder.csv");
  EXPECT_EQ(discover_ok(project), (Paths{"fine.csv", "logs/kept.csv"}));
}

TEST(TraversalTest, AnUnreadableFolderStopsTheScanNamingIt) {
  ScanProject project;
  project.write("open/a.csv", "x");
  project.write("closed/b.csv", "x");
  scan_test::open_to_everyone(project.scratch());
  // The parent can still inspect this entry, so the failure comes from opening the folder in the
  // nested walk, and the error names closed rather than the root.
  fs::permissions(project.root() / "closed", fs::perms::none);
  const auto run = scan_test::run_in_child(
      [&](int out) {
        auto found = discover_project_files(project.root());
        scan_test::write_fd(out, found ? "listed" : found.error().to_string());
      },
      true);
  // Access is given back before the checks, because removing the tree later requires listing this
  // folder.
  fs::permissions(project.root() / "closed", fs::perms::all);
  const fs::path closed = fs::canonical(project.root()) / "closed";
  EXPECT_EQ(run.out, "partial_scan: Scan files could not complete project traversal at " + closed.string() +
                         ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace corv::project_discovery
