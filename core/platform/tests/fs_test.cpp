/*
 * Runs the file primitives against real files in a fresh temporary directory per test, since
 * locking, link handling and renames depend on the kernel. The lock tests fork children, because a
 * lock must hold between processes and must end with its holder. The remaining tests set up files
 * with plain streams, call one primitive, then read the directory back to check both the result
 * and what was left untouched. The fsync side of the durable calls is not observed here, only
 * their visible effects.
 */
#include "core/platform/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace corv::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X characters in place, so this must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/corv-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call looks at it.
  void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Runs `body` in a child process and returns its exit status (0 = body returned true).
template <class Body>
int in_child(Body body) {
  // The child leaves through `_exit`, which skips destructors and the fixture's `TearDown`;
  // otherwise it would delete the directory the parent is still using.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128, so a crash cannot pass for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(PlatformFsTest, LockIsExclusiveWithinAndAcrossProcessesAndFreedOnClose) {
  const auto path = dir_ / ".lock";
  auto first = lock_file_exclusive(path);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  auto second = lock_file_exclusive(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().would_block());

  // The child opens the file anew and so competes with the lock. Its inherited copy of `first` is
  // merely closed at exit, which does not unlock while the parent's copy is open.
  EXPECT_EQ(in_child([&] {
              auto other = lock_file_exclusive(path);
              return !other && other.error().would_block();
            }),
            0);

  first->release();
  // The temporary handle dies with this statement, so the lock is free again afterwards.
  EXPECT_TRUE(lock_file_exclusive(path).has_value());
  EXPECT_TRUE(fs::exists(path));  // the lock file stays
}

TEST_F(PlatformFsTest, LockOfAKilledHolderBlocksNobody) {
  const auto path = dir_ / ".lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = lock_file_exclusive(path);
    const char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried the lock; without this the parent could take it first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto blocked = lock_file_exclusive(path);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().would_block());

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // `kill` only sends the signal; the `waitpid` before this makes sure the process has ended and
  // its descriptors are closed.
  EXPECT_TRUE(lock_file_exclusive(path).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(PlatformFsTest, LockIsNotInheritedAcrossExec) {
  const auto path = dir_ / ".lock";
  auto lock = lock_file_exclusive(path);
  ASSERT_TRUE(lock.has_value());
  // A child that execs a shell keeps no descriptor of the lock file open: after the parent releases
  // the lock while the child still runs, the lock can be taken again.
  int exec_done[2];
  // Close-on-exec makes a successful exec close the child's write end, which the parent sees as
  // end of file once its own write end is closed.
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte = 0;
  ASSERT_EQ(::read(exec_done[0], &byte, 1), 0);  // end of file: the child has exec'd
  ::close(exec_done[0]);
  // A forked descriptor shares the parent's flock, so this frees the lock only if exec closed the
  // child's copy.
  lock->release();
  EXPECT_TRUE(lock_file_exclusive(path).has_value());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(PlatformFsTest, NoReplaceRenameRefusesAnExistingTargetAndKeepsBoth) {
  put(dir_ / "a", "source");
  put(dir_ / "b", "target");
  auto moved = rename_durable_no_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code, EEXIST);
  EXPECT_EQ(get(dir_ / "a"), "source");
  EXPECT_EQ(get(dir_ / "b"), "target");

  ASSERT_TRUE(rename_durable_no_replace(dir_ / "a", dir_ / "c").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(get(dir_ / "c"), "source");
}

TEST_F(PlatformFsTest, DurableRenameReplacesAcrossDirectories) {
  fs::create_directory(dir_ / "sub");
  put(dir_ / "sub" / "new", "new");
  put(dir_ / "old", "old");
  ASSERT_TRUE(rename_durable(dir_ / "sub" / "new", dir_ / "old").has_value());
  EXPECT_EQ(get(dir_ / "old"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "new"));
  EXPECT_TRUE(rename_durable(dir_ / "missing", dir_ / "x").error().not_found());
}

TEST_F(PlatformFsTest, ReadRegularFileRefusesEverythingButARegularFile) {
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  put(dir_ / "file", std::string("a\0b", 3));
  auto text = read_regular_file(dir_ / "file");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string("a\0b", 3));

  fs::create_symlink(dir_ / "file", dir_ / "link");
  // Nothing ever opens the FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir");
  for (const char* name : {"link", "fifo", "dir"}) {
    auto refused = read_regular_file(dir_ / name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().code, kNotRegularFile) << name;
    EXPECT_EQ(refused.error().text(), "not a regular file");
  }
  EXPECT_TRUE(read_regular_file(dir_ / "none").error().not_found());
}

TEST_F(PlatformFsTest, DurableWriteTruncatesAndRefusesToWriteThroughALink) {
  put(dir_ / "target", "precious");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  auto refused = write_file_durable(dir_ / "link", "overwrite");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(get(dir_ / "target"), "precious");

  // The old text is longer on purpose: without truncation the file would read "shorth longer
  // previous text".
  put(dir_ / "file", "a much longer previous text");
  ASSERT_TRUE(write_file_durable(dir_ / "file", "short").has_value());
  EXPECT_EQ(get(dir_ / "file"), "short");
}

TEST_F(PlatformFsTest, EntryInfoReportsLinksAndIdentity) {
  put(dir_ / "file", "x");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  auto link = entry_info(dir_ / "link");
  auto followed = entry_info_following(dir_ / "link");
  auto file = entry_info(dir_ / "file");
  ASSERT_TRUE(link && followed && file);
  EXPECT_EQ(link->kind, EntryKind::symlink);
  EXPECT_EQ(followed->kind, EntryKind::regular);
  EXPECT_EQ(followed->identity, file->identity);
  // A symbolic link has an inode of its own, so only the following lookup matches the file.
  EXPECT_NE(link->identity, file->identity);
  EXPECT_TRUE(entry_info(dir_ / "none").error().not_found());
}

TEST_F(PlatformFsTest, ContainingDirectoryOfABareNameIsTheWorkingDirectory) {
  EXPECT_EQ(containing_directory("name"), fs::path("."));
  EXPECT_EQ(containing_directory("/a/b"), fs::path("/a"));
}

}  // namespace
}  // namespace corv::platform
