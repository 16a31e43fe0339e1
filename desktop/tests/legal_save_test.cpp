// Saving a legal document: the name and contents checks, and an atomic replace that leaves the old
// file intact and no temporary when the write fails.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/chosen_location.h"
#include "desktop/legal_save.h"
#include "tests/support/test_support.h"

namespace corv::desktop {
namespace {

// Checks a legal-document save in its separate parts: validating name and contents, turning the
// chosen location into a path, and writing the file. The write tests look at the whole folder
// afterwards and not just at the target, since a stray temporary or a replaced link would
// otherwise go unseen. They work on real files, links and permission bits in a scratch directory,
// and compare failures with the text the user would get.
constexpr std::string_view kBadName = "The legal-document filename is invalid.";
constexpr std::string_view kBadContents = "The legal-document contents are invalid.";

// Flattens the check into one string, so that a table can hold success and failure texts alike.
std::string outcome(std::string_view name, std::string_view contents) {
  auto checked = validate_legal_document_save(name, contents);
  return checked ? "ok" : checked.error();
}

TEST(LegalSave, NamesAndContents) {
  // 177 letters and ".md" make 180 characters, the longest name accepted; one more "a" makes 181
  // and fails.
  const std::string name180 = std::string(177, 'a') + ".md";
  // The suffix must be a lowercase ".md" at the very end, and nothing need precede it. Spaces,
  // slashes, colons and non-ASCII letters are refused.
  const std::pair<std::string, std::string_view> names[] = {
      {".md", "ok"}, {"legal-notice_v2.md", "ok"}, {name180, "ok"}, {"a" + name180, kBadName}, {"a.m", kBadName},
      {"Legal Notice.md", kBadName}, {"notice.MD", kBadName}, {"docs/notice.md", kBadName}, {"notice.md.txt", kBadName},
      {"notic\xC3\xA9.md", kBadName}, {"c:notice.md", kBadName}, {"", kBadName}};
  for (const auto& [name, expected] : names) EXPECT_EQ(outcome(name, "x"), expected) << name;
  EXPECT_EQ(outcome("n.md", ""), kBadContents);
  // The limit itself is still allowed; one byte more is not.
  EXPECT_EQ(outcome("n.md", std::string(kLegalContentsLimit, 'x')), "ok");
  EXPECT_EQ(outcome("n.md", std::string(kLegalContentsLimit + 1, 'x')), kBadContents);
  std::string two_byte;
  // These are 1,048,577 characters but 2,097,154 bytes, so counting characters would judge a
  // different size from counting bytes.
  for (int i = 0; i < 1'048'577; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(outcome("n.md", two_byte), kBadContents);
  // Both arguments are bad here; the name is reported first.
  EXPECT_EQ(outcome("bad name", ""), kBadName);
}

TEST(LegalSave, ReplacesTheChosenFileWholeAndLeavesNoTemporary) {
  testing::ScratchDir dir;
  // The old text is much longer than the new one, so writing over it in place without truncating
  // would leave a tail of "o". The mixed line endings must also come through unchanged.
  const auto path = dir.write("notice.md", std::string(10000, 'o'));
  ASSERT_TRUE(write_legal_document(path, "# New\r\nshort\n"));
  EXPECT_EQ(testing::read_file(path), "# New\r\nshort\n");
  EXPECT_EQ(testing::snapshot(dir.path()).size(), 1u);
}

TEST(LegalSave, AFailedWriteLeavesTheOldFileIntactAndNoTemporary) {
  testing::ScratchDir dir;
  // A file cannot be renamed over a directory, so this save cannot complete.
  const auto kept = dir.write("notice.md/keep.txt", "old");  // the chosen name is a directory
  const auto before = testing::snapshot(dir.path());
  auto written = write_legal_document(dir.path() / "notice.md", "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Could not save legal document: ")) << written.error();
  EXPECT_EQ(testing::snapshot(dir.path()), before);
  // With the parent folder missing there is nowhere to put even a temporary.
  auto missing = write_legal_document(dir.path() / "absent" / "notice.md", "new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not save legal document: No such file or directory");
}

// Saving onto a link replaces the file at the end of its chain, keeping that file's permission bits;
// the links stay links, and no temporary is left in either folder.
TEST(LegalSave, ASaveOntoALinkReplacesTheFileItPointsToAndKeepsItsMode) {
  namespace fs = std::filesystem;
  testing::ScratchDir dir;
  const auto target = dir.write("real/notice.md", std::string(5000, 'o'));
  // Mode 0640 is set explicitly so that a replacement created with default permissions would show.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directory(dir.path() / "links");
  // The relative target counts from the "links" folder, not from the working directory.
  fs::create_symlink("../real/notice.md", dir.path() / "links/relative.md");
  fs::create_symlink(dir.path() / "links/relative.md", dir.path() / "links/chained.md");
  // The target file does not exist yet but its folder does, so saving through this link creates
  // real/later.md.
  fs::create_symlink("../real/later.md", dir.path() / "links/dangling.md");
  for (const char* link : {"links/relative.md", "links/chained.md"}) {
    // The text names the link, so the second pass cannot succeed on what the first one wrote.
    const std::string text = std::string("# Saved through ") + link + "\n";
    ASSERT_TRUE(write_legal_document(dir.path() / link, text)) << link;
    EXPECT_EQ(testing::read_file(target), text);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  ASSERT_TRUE(write_legal_document(dir.path() / "links/dangling.md", "new"));
  EXPECT_EQ(testing::read_file(dir.path() / "real/later.md"), "new");
  EXPECT_EQ(fs::read_symlink(dir.path() / "links/relative.md"), "../real/notice.md");
  EXPECT_EQ(fs::read_symlink(dir.path() / "links/chained.md"), dir.path() / "links/relative.md");
  EXPECT_EQ(fs::read_symlink(dir.path() / "links/dangling.md"), "../real/later.md");
  std::vector<std::string> names;
  // The walk lists hidden entries too, so a leftover temporary in either folder would add a name
  // to the exact list below.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"chained.md", "dangling.md", "later.md", "links", "notice.md", "real", "relative.md"}));
}

TEST(LegalSave, ReplacingAFileKeepsItsModeAndALinkLoopFails) {
  namespace fs = std::filesystem;
  testing::ScratchDir dir;
  const auto path = dir.write("notice.md", "old");
  // Mode 0704 is an unlikely default, so finding it again means it was carried over.
  fs::permissions(path, fs::perms::owner_all | fs::perms::others_read);
  ASSERT_TRUE(write_legal_document(path, "new"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all | fs::perms::others_read);
  // Each link points at the other, so following them never reaches a file.
  fs::create_symlink("b.md", dir.path() / "a.md");
  fs::create_symlink("a.md", dir.path() / "b.md");
  auto looped = write_legal_document(dir.path() / "a.md", "new");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Could not save legal document: Too many levels of symbolic links");
}

// The chooser answers a location; only a local file becomes a path, anything else fails with the
// conversion's text rather than reading as a cancel.
TEST(LegalSave, OnlyALocalLocationBecomesAPath) {
  // The scheme is dropped and "%20" becomes a space.
  EXPECT_EQ(local_path_of_location("file:///home/ana/Legal%20notes/notice.md").value(), "/home/ana/Legal notes/notice.md");
  for (const char* uri : {"sftp://station.example/notice.md", "smb://share/docs/notice.md", "recent:///notice.md"}) {
    auto path = local_path_of_location(uri);
    ASSERT_FALSE(path) << uri;
    EXPECT_NE(path.error().find(uri), std::string::npos) << path.error();
  }
}

// A save killed before its rename leaves ".tmp-NAME-PID-N"; the next save beside it removes the ones
// whose writer is gone and keeps those of live processes, which may still be writing.
TEST(LegalSave, TheNextSaveRemovesSiblingsOfWritersThatAreGone) {
  // The id of a process that has already ended stands for a writer that was killed.
  const pid_t gone = testing::ended_process_id();
  ASSERT_GT(gone, 0);
  testing::ScratchDir dir;
  const auto path = dir.write("notice.md", "old");
  const std::string dead = ".tmp-notice.md-" + std::to_string(gone) + "-77";
  // Four leftovers differ in writer or document: "ours" belongs to this running process, and
  // "init" to process 1, which is alive even where the user may not signal it. "other" has a dead
  // writer but another document's name, so a save of notice.md must leave it.
  const std::string ours = ".tmp-notice.md-" + std::to_string(::getpid()) + "-78";
  const std::string init = ".tmp-notice.md-1-79";
  const std::string other = ".tmp-other.md-" + std::to_string(gone) + "-80";
  for (const auto& name : {dead, ours, init, other}) dir.write(name, std::string(1000, 'x'));
  ASSERT_TRUE(write_legal_document(path, "new"));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / dead));
  for (const auto& name : {ours, init, other}) EXPECT_TRUE(std::filesystem::exists(path.parent_path() / name)) << name;
}

}  // namespace
}  // namespace corv::desktop
