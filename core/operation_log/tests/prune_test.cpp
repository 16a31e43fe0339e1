// Pruning of archives by age and by total size, as run when the log is created.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/operation_log/operation_log.h"
#include "core/operation_log/tests/log_test_support.h"

namespace corv::operation_log::testing {
namespace {

constexpr std::chrono::nanoseconds kThirtyDays = std::chrono::seconds(2'592'000);
constexpr std::uint64_t kNoSizeLimit = 1ull << 40;

class PruneTest : public ::testing::Test {
 protected:
  // An archive-like file of `size` bytes whose last write lies `age` before the fake wall clock.
  fs::path place(const std::string& name, std::size_t size, std::chrono::nanoseconds age) {
    const fs::path path = tmp_.path() / name;
    write_file(path, std::string(size, 'z'));
    set_mtime_ns(path, clocks_.wall_ns() - age.count());
    return path;
  }
  void prune(std::uint64_t max_archive_bytes, std::chrono::nanoseconds max_age = kThirtyDays) {
    OperationLog::create(test_config(tmp_.path(), 1 << 20, max_archive_bytes, max_age), clocks_.clocks());
  }
  std::vector<std::string> names() const { return names_in(tmp_.path()); }

  TempDir tmp_;
  FakeClocks clocks_;
};

TEST_F(PruneTest, SizePassDeletesOldestUntilTheTotalFits) {
  // 100, 120 and 80 "MiB" (oldest first) against 256: only the oldest goes. Names sort the other way,
  // and an uncompressed rotated file counts like an archive.
  place("operations-3-pid1-0003.jsonl", 100, 3h);
  place("operations-2-pid1-0002.jsonl.zst", 120, 2h);
  place("operations-1-pid1-0001.jsonl.zst", 80, 1h);
  prune(256);
  EXPECT_EQ(names(), (std::vector<std::string>{"operations-1-pid1-0001.jsonl.zst", "operations-2-pid1-0002.jsonl.zst"}));
}

TEST_F(PruneTest, SizePassLimitTable) {
  struct Case {
    std::uint64_t limit;
    std::size_t kept;  // newest archives that remain
  };
  for (const Case c : {Case{300, 3}, Case{299, 2}, Case{200, 2}, Case{199, 1}, Case{80, 1}, Case{79, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    TempDir tmp;
    const std::string names[] = {"operations-a.jsonl.zst", "operations-b.jsonl.zst", "operations-c.jsonl.zst"};
    const std::size_t sizes[] = {100, 120, 80};
    for (int i = 0; i < 3; ++i) {
      write_file(tmp.path() / names[i], std::string(sizes[i], 'z'));
      set_mtime_ns(tmp.path() / names[i], clocks_.wall_ns() - std::chrono::nanoseconds(std::chrono::hours(3 - i)).count());
    }
    OperationLog::create(test_config(tmp.path(), 1 << 20, c.limit, kThirtyDays), clocks_.clocks());
    const std::vector<std::string> expected(std::end(names) - c.kept, std::end(names));
    EXPECT_EQ(names_in(tmp.path()), expected);
  }
}

TEST_F(PruneTest, ArchivesWithEqualTimesGoOneAtATime) {
  // Two archives with one timestamp; whichever the listing gives first goes, the other stays.
  place("operations-x.jsonl.zst", 100, 1h);
  place("operations-y.jsonl.zst", 100, 1h);
  prune(100);
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(PruneTest, AgePassDeletesOnlyArchivesStrictlyOlderThanTheLimit) {
  place("operations-exact.jsonl.zst", 10, kThirtyDays);
  place("operations-older.jsonl.zst", 10, kThirtyDays + 1ns);
  place("operations-much-older.jsonl", 10, kThirtyDays * 12);
  place("operations-future.jsonl.zst", 10, -std::chrono::nanoseconds(std::chrono::hours(24 * 400)));
  place("operations-young.jsonl.zst", 10, 1s);
  prune(kNoSizeLimit);
  EXPECT_EQ(names(), (std::vector<std::string>{"operations-exact.jsonl.zst", "operations-future.jsonl.zst",
                                               "operations-young.jsonl.zst"}));
}

TEST_F(PruneTest, AgePassRunsBeforeTheSizePassCountsTotals) {
  place("operations-aged.jsonl.zst", 1000, kThirtyDays + 1s);
  place("operations-new.jsonl.zst", 100, 1h);
  prune(150);  // the aged archive is gone before sizes are summed, so the new one fits
  EXPECT_EQ(names(), std::vector<std::string>{"operations-new.jsonl.zst"});
}

TEST_F(PruneTest, FailedDeletionIsSkippedAndDoesNotReduceTheTotal) {
  // The oldest "archive" is a non-empty directory: unlink fails. Sizes are scaled to its size u.
  const fs::path stuck = tmp_.path() / "operations-0-stuck.jsonl.zst";
  fs::create_directories(stuck / "inner");
  write_file(stuck / "inner" / "f", "x");
  struct stat info {};
  ASSERT_EQ(::lstat(stuck.c_str(), &info), 0);
  const auto u = static_cast<std::size_t>(info.st_size);
  if (u == 0) GTEST_SKIP() << "this file system reports directories as 0 bytes";
  set_mtime_ns(stuck, clocks_.wall_ns() - std::chrono::nanoseconds(4h).count());
  place("operations-1.jsonl.zst", 3 * u, 3h);
  place("operations-2.jsonl.zst", 2 * u, 2h);
  place("operations-3.jsonl.zst", u, 1h);

  // Total 7u, limit 3u: the directory stays (7u), 1 goes (4u), 2 goes (2u), 3 stays. Subtracting the
  // directory's size anyway would stop after 1 and keep 2.
  prune(3 * u);
  EXPECT_EQ(names(), (std::vector<std::string>{"operations-0-stuck.jsonl.zst", "operations-3.jsonl.zst"}));
}

TEST_F(PruneTest, NamesThatAreNotArchivesAreNeverTouched) {
  const std::vector<std::string> bystanders = {
      "current.jsonl",
      "operations-1-pid1-0001.jsonl.zst.tmp",
      "operations-2.txt",
      "operations-3.jsonl.zst.bak",
      "other-4.jsonl.zst",
      "Operations-5.jsonl",
      "operations-\xFF-6.jsonl",  // not UTF-8
  };
  for (const auto& name : bystanders) place(name, 1000, kThirtyDays * 10);
  place("operations-7.jsonl", 1000, kThirtyDays * 10);
  place("operations-8.jsonl.zst", 1000, 1h);
  prune(0);
  std::vector<std::string> expected = bystanders;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(PruneTest, MissingDirectoryIsIgnoredAtCreation) {
  auto log = OperationLog::create(test_config(tmp_.path() / "absent"), clocks_.clocks());
  EXPECT_FALSE(fs::exists(tmp_.path() / "absent"));
  ASSERT_NE(log, nullptr);
}

}  // namespace
}  // namespace corv::operation_log::testing
