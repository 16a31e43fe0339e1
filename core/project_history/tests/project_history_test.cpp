/*
 * Exercises the project history's load, save, open, close and pruning operations against real
 * files, with a directory of its own for each test. A test usually puts bytes or project folders
 * on disk, runs one operation, then checks both the returned value and what is left in the data
 * directory. Whether a save took place is read from the history file's inode, and whether a file
 * was set aside from the names beside it. The last large test runs two writer processes against
 * one directory while the parent reads the raw bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/project_history/project_history.h"
#include "tests/support/test_support.h"

namespace corv::project_history {
namespace {

namespace fs = std::filesystem;

// Owns the directory tree under `root_`. The data directory and the project folders are siblings
// in it, so listing the data directory shows nothing but what the history code and the test wrote
// there.
class ProjectHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    root_ = fs::temp_directory_path() / ("corv-history-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a directory of
    // this name.
    fs::remove_all(root_);
    fs::create_directories(data_dir());
    // Canonical only works on an existing path, hence after the creation. The operations answer
    // canonical paths, so without this every path comparison would fail where the temporary
    // directory is reached through a symbolic link.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path data_dir() const { return root_ / "app-data"; }
  fs::path file() const { return data_dir() / "project-history.json"; }
  // A folder that holds a control directory.
  fs::path project(const std::string& name) const {
    const fs::path folder = root_ / name;
    fs::create_directories(folder / "Corvantiline.project");
    return folder;
  }
  void store(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string stored() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Tells a rewrite from an untouched file even when the bytes are equal: a save renames a new
  // temporary file over the old one, and two files that exist at once have different inodes.
  // Answers 0 when the file cannot be examined.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with("project-history.json.corrupt-")) found.push_back(entry.path());
    }
    return found;
  }

  // The names in the data directory, sorted.
  std::vector<std::string> entries() const { return testing::entry_names(data_dir()); }

  fs::path root_;
};

// Reading or closing a history that does not exist must not even create its directory; the first
// open creates both.
TEST_F(ProjectHistory, EmptyStartWritesOnlyOnOpen) {
  auto got = project_history_get(data_dir() / "fresh");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ProjectHistoryFile{});
  EXPECT_FALSE(fs::exists(data_dir() / "fresh"));
  ASSERT_TRUE(record_close(data_dir() / "fresh"));
  EXPECT_FALSE(fs::exists(data_dir() / "fresh"));

  const fs::path a = project("a");
  auto opened = record_open(data_dir() / "fresh", a);
  ASSERT_TRUE(opened);
  std::ifstream in(data_dir() / "fresh" / "project-history.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Pins the exact bytes: key order, two-space indentation and no newline after the closing brace,
  // which the two-process test relies on.
  EXPECT_EQ(text.str(), "{\n  \"version\": 1,\n  \"current_project\": \"" + a.string() +
                            "\",\n  \"recent_projects\": [\n    \"" + a.string() + "\"\n  ]\n}");
}

TEST_F(ProjectHistory, UnusableFilesReadAsEmpty) {
  struct Case {
    const char* text;
    bool quarantine;
  };
  const fs::path a = project("a");
  // Text that does not parse and an unsupported version are moved aside; valid JSON that is not an
  // object also reads as empty but stays where it is.
  for (const Case c : {Case{"not json", true}, Case{"", true}, Case{R"({"version": 2})", true},
                       Case{R"([1, 2])", false}, Case{R"("x")", false}}) {
    // Removes the copy left by the previous case, so the count below is 0 or 1 for this case
    // alone.
    for (const auto& old : quarantined()) fs::remove(old);
    store(c.text);
    auto loaded = load(data_dir());
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(*loaded, ProjectHistoryFile{}) << c.text;
    EXPECT_EQ(quarantined().size(), c.quarantine ? 1u : 0u) << c.text;
    EXPECT_EQ(fs::exists(file()), !c.quarantine) << c.text;
  }
  // Versions that are not non-negative integers are ignored and the rest is read.
  for (const char* version : {"\"2\"", "2.5", "-1", "1"}) {
    store(std::string(R"({"version": )") + version + R"(, "recent_projects": [")" + a.string() + "\"]}");
    auto loaded = load(data_dir());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->recent_projects, std::vector<fs::path>{a}) << version;
  }
}

TEST_F(ProjectHistory, QuarantinesWithinOneSecondKeepTheLaterFile) {
  // Copies under every name these loads could use, so each move meets one of its own second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Four names, because the loads may run in a later second than the one read here.
  for (auto s = now; s <= now + 3; ++s) {
    std::ofstream(data_dir() / ("project-history.json.corrupt-" + std::to_string(s))) << "earlier";
  }
  const fs::path a = project("a");
  for (const std::string text : {"not json", "{\"version\": 2}"}) {
    store(text);
    auto got = project_history_get(data_dir());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, ProjectHistoryFile{});
    EXPECT_FALSE(fs::exists(file()));
    // Still the four prepared names: a move replaces the copy of its second, where a new name
    // would make five.
    EXPECT_EQ(quarantined().size(), 4u);
    const auto opened = record_open(data_dir(), a);
    ASSERT_TRUE(opened) << opened.error().to_string();
  }
  // The later file sits under the name of its second.
  std::vector<std::string> copies;
  for (const auto& copy : quarantined()) {
    std::ifstream in(copy);
    std::stringstream text;
    text << in.rdbuf();
    copies.push_back(text.str());
  }
  // Both moves may fall in one second, in which case the second text must have replaced the first.
  EXPECT_EQ(std::ranges::count(copies, "{\"version\": 2}"), 1) << ::testing::PrintToString(copies);
}

TEST_F(ProjectHistory, FailedQuarantineFailsTheLoadAndKeepsTheFile) {
  // Directories under every name this load could use: the move cannot replace them.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto s = now; s <= now + 3; ++s) {
    // The inner directory keeps each target from being empty, and a file cannot be renamed over a
    // directory.
    fs::create_directories(data_dir() / ("project-history.json.corrupt-" + std::to_string(s)) / "inside");
  }
  store("not json");
  auto loaded = load(data_dir());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().to_string().starts_with("I/O error: ")) << loaded.error().to_string();
  EXPECT_EQ(stored(), "not json");
  for (const auto& copy : quarantined()) EXPECT_TRUE(fs::exists(copy / "inside")) << copy;
}

TEST_F(ProjectHistory, EntriesAreTrimmedAndOddElementsSkipped) {
  store(R"({"current_project": "  /x  ", "recent_projects": [" /a ", "", 7, null, "\u00a0/b\u3000", "   "]})");
  auto loaded = load(data_dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->current_project, fs::path("/x"));
  EXPECT_EQ(loaded->recent_projects, (std::vector<fs::path>{"/a", "/b"}));
  // A blank current project counts as none, and an object in place of the list as an empty list.
  store(R"({"current_project": " ", "recent_projects": {"a": 1}})");
  EXPECT_EQ(*load(data_dir()), ProjectHistoryFile{});
}

TEST_F(ProjectHistory, PruningCanonicalisesDeduplicatesAndCaps) {
  const fs::path a = project("a");
  fs::create_directory_symlink(a, root_ / "link-to-a");
  std::vector<fs::path> entries{root_ / "gone", root_ / "link-to-a", a / ".." / "a", a};
  for (int i = 0; i < 10; ++i) entries.push_back(project("p" + std::to_string(i)));
  fs::create_directories(root_ / "plain");  // no control directory
  // The input is now gone, plain, link-to-a, a/../a, a, p0 to p9. The first two are no projects
  // and the next three are one folder, which leaves eleven roots; the cap of eight keeps a and p0
  // to p6.
  entries.insert(entries.begin() + 1, root_ / "plain");

  const auto roots = dedupe_project_roots(entries);
  ASSERT_EQ(roots.size(), 8u);
  EXPECT_EQ(roots[0], a);  // at the place of its first form, written canonically
  EXPECT_EQ(roots[1], root_ / "p0");
  EXPECT_EQ(roots[7], root_ / "p6");
}

TEST_F(ProjectHistory, GetDropsEntriesThatAreNoLongerProjects) {
  const fs::path a = project("a");
  const fs::path b = project("b");
  ASSERT_TRUE(record_open(data_dir(), a));
  ASSERT_TRUE(record_open(data_dir(), b));
  fs::remove_all(b / "Corvantiline.project");
  const auto before = inode();
  auto got = project_history_get(data_dir());
  ASSERT_TRUE(got);
  // b was opened last and so was the current project; it is cleared, not replaced by a.
  EXPECT_EQ(got->current_project, std::nullopt);
  EXPECT_EQ(got->recent_projects, std::vector<fs::path>{a});
  EXPECT_NE(inode(), before);  // rewritten
  // The pruned history is what was saved, not just what was answered.
  EXPECT_EQ(*load(data_dir()), *got);

  const auto unchanged = inode();
  ASSERT_TRUE(project_history_get(data_dir()));
  EXPECT_EQ(inode(), unchanged);  // nothing to prune: not written
}

TEST_F(ProjectHistory, OpenMovesToFrontAndAlwaysSaves) {
  const fs::path a = project("a");
  const fs::path b = project("b");
  ASSERT_TRUE(record_open(data_dir(), a));
  ASSERT_TRUE(record_open(data_dir(), b));
  // The list is b, a at this point. The trailing dot checks that the path is made canonical before
  // it is looked up, since otherwise a would be listed twice.
  auto reopened = record_open(data_dir(), root_ / "a" / ".");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->current_project, a);
  EXPECT_EQ(reopened->recent_projects, (std::vector<fs::path>{a, b}));
  const auto before = inode();
  // a is already current and first, so the content does not change, yet the file is replaced.
  ASSERT_TRUE(record_open(data_dir(), a));
  EXPECT_NE(inode(), before);

  auto refused = record_open(data_dir(), root_ / "nowhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "project history path is not a valid project: " + (root_ / "nowhere").string());
}

TEST_F(ProjectHistory, CloseClearsTheCurrentProjectAndSavesOnlyOnChange) {
  const fs::path a = project("a");
  ASSERT_TRUE(record_open(data_dir(), a));
  auto closed = record_close(data_dir());
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (ProjectHistoryFile{1, std::nullopt, {a}}));
  EXPECT_EQ(*load(data_dir()), *closed);
  const auto before = inode();
  // No current project is left to clear, so this close must leave the file alone.
  ASSERT_TRUE(record_close(data_dir()));
  EXPECT_EQ(inode(), before);
}

TEST_F(ProjectHistory, HandWrittenFormsAreRewrittenCanonically) {
  const fs::path a = project("a");
  // Stores the folder as a/../a/ below the root, with a trailing slash, which must come back as
  // the plain path.
  store(R"({"recent_projects": [")" + (a / "..").string() + "/a/\"]}");
  auto got = project_history_get(data_dir());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->recent_projects, std::vector<fs::path>{a});
  EXPECT_NE(stored().find("\"" + a.string() + "\""), std::string::npos);
}

TEST_F(ProjectHistory, SaveFailures) {
  ProjectHistoryFile bad;
  // The byte 0xff occurs nowhere in valid UTF-8, so this path has no JSON form; the save fails
  // before the history file appears.
  bad.recent_projects.push_back(fs::path("/tmp/\xff"));
  auto failed = save(data_dir(), bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "serialize error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(file()));

  std::ofstream(root_ / "a-file") << "x";
  // A regular file stands where the data directory should be, so nothing can be created inside it.
  failed = save(root_ / "a-file", ProjectHistoryFile{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("I/O error: "));

  // A read error other than a missing file fails the load (and with it every operation).
  fs::create_directories(file() / "inside");
  auto loaded = load(data_dir());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ProjectHistoryError::Kind::io);
  EXPECT_FALSE(record_open(data_dir(), project("a")));
}

TEST_F(ProjectHistory, SavesUseTheirOwnTemporaryFilesAndRemoveAbandonedOnes) {
  // A temporary file carries its writer's process id: one of an ended process is abandoned, while
  // one of a living process, here the test itself, may still be in use and must stay.
  const pid_t gone = testing::ended_process_id();
  const std::string abandoned = ".tmp-project-history.json-" + std::to_string(gone) + "-3";
  const std::string in_use = ".tmp-project-history.json-" + std::to_string(::getpid()) + "-3";
  for (const auto& name : {std::string("project-history.json.tmp"), abandoned, in_use}) {
    std::ofstream(data_dir() / name) << "{";
  }
  ASSERT_TRUE(record_open(data_dir(), project("a")));
  EXPECT_EQ(entries(), (std::vector<std::string>{in_use, "project-history.json"}));

  // The history's name is taken by a directory: the rename fails and its temporary file goes.
  fs::remove(data_dir() / in_use);
  fs::remove(file());
  fs::create_directories(file() / "inside");
  const auto failed = save(data_dir(), ProjectHistoryFile{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProjectHistoryError::Kind::io);
  EXPECT_EQ(entries(), std::vector<std::string>{"project-history.json"});
}

TEST_F(ProjectHistory, TwoProcessesSharingTheDataDirectoryNeverTearTheHistory) {
  std::vector<fs::path> projects;
  for (int i = 0; i < 8; ++i) projects.push_back(project("p" + std::to_string(i)));
  // Makes the history exist before the reading loop starts; a missing file would read as an empty
  // string and count as torn.
  ASSERT_TRUE(record_open(data_dir(), projects[0]));
  // Each writer is a process of its own (its own save lock); it exits with the count of failures.
  testing::ForkedWorkers writers(2, [&](int w) {
    int failures = 0;
    for (int i = 0; i < 100; ++i) {
      // Steps of 3 modulo 8 reach all eight projects before repeating: writer 0 opens 0, 3, 6, 1
      // and so on, writer 1 opens 1, 4, 7, 2.
      failures += record_open(data_dir(), projects[static_cast<std::size_t>((i * 3 + w) % 8)]) ? 0 : 1;
      failures += record_close(data_dir()) ? 0 : 1;
      failures += project_history_get(data_dir()) ? 0 : 1;
    }
    return failures;
  });
  int torn = 0;
  while (writers.running()) {
    // A torn file would be quarantined by a load: the test reads the bytes instead.
    const std::string bytes = stored();
    if (!bytes.starts_with("{") || !bytes.ends_with("}")) ++torn;
  }
  EXPECT_EQ(writers.exit_codes(), (std::vector<int>{0, 0})) << "failed operations in each writer";
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(quarantined().empty());
  EXPECT_EQ(entries(), std::vector<std::string>{"project-history.json"});
  EXPECT_TRUE(load(data_dir()));
}

TEST_F(ProjectHistory, SameProjectRoot) {
  const fs::path a = project("a");
  fs::create_directory_symlink(a, root_ / "link");
  EXPECT_TRUE(same_project_root(a, a));
  EXPECT_TRUE(same_project_root(a, root_ / "link"));
  EXPECT_TRUE(same_project_root(a, a / "." ));
  EXPECT_FALSE(same_project_root(a, project("b")));
  EXPECT_FALSE(same_project_root(a, root_ / "missing"));
  // Neither path can be made canonical, so equal spelling decides.
  EXPECT_TRUE(same_project_root(root_ / "missing", root_ / "missing"));  // compared as passed
}

}  // namespace
}  // namespace corv::project_history
