// Saving a legal document: the name and contents checks, and an atomic replace that leaves the old
// file intact and no temporary when the write fails.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/legal_save.h"
#include "tests/support/test_support.h"

namespace corv::desktop {
namespace {

constexpr std::string_view kBadName = "The legal-document filename is invalid.";
constexpr std::string_view kBadContents = "The legal-document contents are invalid.";

std::string outcome(std::string_view name, std::string_view contents) {
  auto checked = validate_legal_document_save(name, contents);
  return checked ? "ok" : checked.error();
}

TEST(LegalSave, NamesAndContents) {
  const std::string name180 = std::string(177, 'a') + ".md";
  const std::pair<std::string, std::string_view> names[] = {
      {".md", "ok"}, {"legal-notice_v2.md", "ok"}, {name180, "ok"}, {"a" + name180, kBadName}, {"a.m", kBadName},
      {"Legal Notice.md", kBadName}, {"notice.MD", kBadName}, {"docs/notice.md", kBadName}, {"notice.md.txt", kBadName},
      {"notic\xC3\xA9.md", kBadName}, {"c:notice.md", kBadName}, {"", kBadName}};
  for (const auto& [name, expected] : names) EXPECT_EQ(outcome(name, "x"), expected) << name;
  EXPECT_EQ(outcome("n.md", ""), kBadContents);
  EXPECT_EQ(outcome("n.md", std::string(kLegalContentsLimit, 'x')), "ok");
  EXPECT_EQ(outcome("n.md", std::string(kLegalContentsLimit + 1, 'x')), kBadContents);
  std::string two_byte;
  for (int i = 0; i < 1'048'577; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(outcome("n.md", two_byte), kBadContents);
  EXPECT_EQ(outcome("bad name", ""), kBadName);
}

TEST(LegalSave, ReplacesTheChosenFileWholeAndLeavesNoTemporary) {
  testing::ScratchDir dir;
  const auto path = dir.write("notice.md", std::string(10000, 'o'));
  ASSERT_TRUE(write_legal_document(path, "# New\r\nshort\n"));
  EXPECT_EQ(testing::read_file(path), "# New\r\nshort\n");
  EXPECT_EQ(testing::snapshot(dir.path()).size(), 1u);
}

TEST(LegalSave, AFailedWriteLeavesTheOldFileIntactAndNoTemporary) {
  testing::ScratchDir dir;
  const auto kept = dir.write("notice.md/keep.txt", "old");  // the chosen name is a directory
  const auto before = testing::snapshot(dir.path());
  auto written = write_legal_document(dir.path() / "notice.md", "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Could not save legal document: ")) << written.error();
  EXPECT_EQ(testing::snapshot(dir.path()), before);
  auto missing = write_legal_document(dir.path() / "absent" / "notice.md", "new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not save legal document: No such file or directory");
}

// A save killed before its rename leaves ".tmp-NAME-PID-N"; the next save beside it removes the ones
// whose writer is gone and keeps those of live processes, which may still be writing.
TEST(LegalSave, TheNextSaveRemovesSiblingsOfWritersThatAreGone) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  testing::ScratchDir dir;
  const auto path = dir.write("notice.md", "old");
  const std::string dead = ".tmp-notice.md-" + std::to_string(gone) + "-77";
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
