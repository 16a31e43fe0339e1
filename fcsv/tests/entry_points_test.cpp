// The file and directory entry points: extensions, discovery, ordering, parallel runs, profiles
// and bad files that fail alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace corv::fcsv {
namespace {

using testing::ScratchDir;

constexpr std::string_view kLog =
    "VEMCO DATA LOG,2.0.0,fc,vd\n"
    "DET_DESC,Device Time (UTC),Full ID,Detection Type\n"
    "EMPTY_DESC,a\n";

// Adds one DET row per id, in the order given. The ids go in unquoted, so an id with a comma or a
// quote would change the shape of the row.
std::string log_detecting(std::initializer_list<const char*> ids) {
  std::string text(kLog);
  for (const char* id : ids) text += std::string("DET,2024-01-01 00:00:00,") + id + ",PPM\n";
  return text;
}

// Keeps the order of the set, so comparing the result with a list checks ordering as well as
// content. The path arithmetic is purely lexical: a root reached through a link stays as the
// caller spelled it.
std::vector<std::string> names(const ParsedLogSet& set, const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& file : set.files) out.push_back(file.path.lexically_relative(root).string());
  return out;
}

// Joins path and message into one string, so a single comparison checks which files failed, why,
// and in what order.
std::vector<std::string> failure_texts(const ParsedLogSet& set, const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& failure : set.failures) {
    out.push_back(failure.path.lexically_relative(root).string() + ": " + failure.error.message());
  }
  return out;
}

TEST(ParseFile, AcceptsTheCsvExtensionInAnyCase) {
  ScratchDir dir;
  const auto path = dir.write("LOG.CSV", log_detecting({"A"}));
  const auto set = parser::parse_file_profiled(path, ParseOptions::standard());
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_TRUE(set.failures.empty());
  EXPECT_EQ(set.files[0].path, path);
  // A null profile ends the test here, before the lines below dereference it.
  ASSERT_TRUE(set.profile);
  EXPECT_EQ(set.profile->discovered_files, 1u);
  ASSERT_EQ(set.profile->files.size(), 1u);
  const FileParseProfile& file = set.profile->files[0];
  EXPECT_EQ(file.path, path);
  EXPECT_LE(file.open_time, file.total_time);
  EXPECT_EQ(file.parse.data_rows, 1u);
  // The count covers the whole file, header lines included, not just the one data row.
  EXPECT_EQ(file.parse.bytes_read, log_detecting({"A"}).size());
  // A single file has no discovery stage and no directory-wide parse stage, so both of these
  // durations stay at zero while the total is still measured.
  EXPECT_EQ(set.profile->discover_time.count(), 0);
  EXPECT_EQ(set.profile->parse_time.count(), 0);
  EXPECT_GT(set.profile->total_time.count(), 0);
}

TEST(ParseFile, RefusesOtherNamesWithoutOpeningThem) {
  ScratchDir dir;
  // Each file holds a valid log, so the refusal can come from the name alone. The name ".csv"
  // counts as a stem without an extension, "logcsv" has no dot, and "log.cs" stops one letter
  // short.
  for (const char* name : {"log.txt", ".csv", "log.csv.bak", "logcsv", "log.cs"}) {
    const auto path = dir.write(name, log_detecting({"A"}));
    const auto set = parser::parse_file_profiled(path, ParseOptions::standard());
    EXPECT_TRUE(set.files.empty()) << name;
    ASSERT_EQ(set.failures.size(), 1u) << name;
    EXPECT_EQ(set.failures[0].path, path);
    EXPECT_EQ(set.failures[0].error.message(), "unsupported receiver-log extension: expected .csv") << name;
    // A refused name does not count as discovered and gets no profile entry, although it does
    // appear among the failures.
    EXPECT_EQ(set.profile->discovered_files, 0u) << name;
    EXPECT_TRUE(set.profile->files.empty());
  }
}

TEST(ParseFile, MissingFileIsAnIoFailure) {
  ScratchDir dir;
  const auto set = parser::parse_file(dir.path() / "absent.csv", ParseOptions::standard());
  ASSERT_EQ(set.failures.size(), 1u);
  EXPECT_EQ(set.failures[0].error.message(), "I/O error: No such file or directory");
  EXPECT_FALSE(set.profile);
}

TEST(ParseFile, ReadsOnlyRegularFiles) {
  ScratchDir dir;
  const auto fifo = dir.path() / "pipe.csv";
  // Opening a pipe that has no writer normally blocks, and /dev/zero never reaches an end. If
  // either were treated as an ordinary file, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "zero.csv";
  std::filesystem::create_symlink("/dev/zero", link);
  std::filesystem::create_directory(dir.path() / "folder.csv");
  for (const auto& path : {fifo, link}) {
    const auto set = parser::parse_file(path, ParseOptions::standard());  // returns at once
    ASSERT_EQ(set.failures.size(), 1u) << path;
    EXPECT_EQ(set.failures[0].error.message(), "I/O error: not a regular file");
  }
  // A folder is checked apart from the loop because its failure carries the system's own directory
  // text, not "not a regular file".
  const auto folder = parser::parse_file(dir.path() / "folder.csv", ParseOptions::standard());
  ASSERT_EQ(folder.failures.size(), 1u);
  EXPECT_EQ(folder.failures[0].error.message(), "I/O error: Is a directory");
}

TEST(ParseDirectory, MissingRootGivesAnEmptySet) {
  ScratchDir dir;
  // A missing root is not a failure, unlike a missing file given to parse_file. The profile is
  // still present and reports zero files.
  const auto set = parser::parse_directory_profiled(dir.path() / "absent", ParseOptions::standard());
  EXPECT_TRUE(set.files.empty());
  EXPECT_TRUE(set.failures.empty());
  ASSERT_TRUE(set.profile);
  EXPECT_EQ(set.profile->discovered_files, 0u);
}

TEST(ParseDirectory, FindsVisibleCsvFilesInComponentOrder) {
  ScratchDir dir;
  // Eight files go in and five should come out: ".hidden.csv" and everything under ".cache" are
  // skipped as hidden, and "notes.txt" has the wrong extension. The letter case of the extension
  // varies on purpose.
  for (const char* name : {"b.csv", "a.CSV", ".hidden.csv", "notes.txt", ".cache/c.csv", "a/z.csv", "a-b.csv",
                           "deep/er/x.Csv"}) {
    dir.write(name, log_detecting({"A"}));
  }
  std::filesystem::create_directories(dir.path() / "empty");
  // Three workers may finish in any order, so the sorted result below also shows that completion
  // order does not leak into the set.
  const auto set = parser::parse_directory_profiled(dir.path(), ParseOptions::standard(), 3);
  EXPECT_TRUE(set.failures.empty());
  // "a" sorts before "a-b.csv" as a component, although "a/" sorts after "a-" as bytes.
  EXPECT_EQ(names(set, dir.path()),
            (std::vector<std::string>{"a/z.csv", "a-b.csv", "a.CSV", "b.csv", "deep/er/x.Csv"}));
  ASSERT_TRUE(set.profile);
  EXPECT_EQ(set.profile->discovered_files, 5u);
  ASSERT_EQ(set.profile->files.size(), 5u);
  // The profile entries run parallel to the files, so index i means the same file in both lists.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(set.profile->files[i].path, set.files[i].path);
}

TEST(ParseDirectory, DoesNotFollowLinksBelowTheRoot) {
  ScratchDir dir;
  const auto real = dir.write("real/log.csv", log_detecting({"A"}));
  dir.write("tree/own.csv", log_detecting({"B"}));
  // Following either link would add "link.csv" or "linked-dir/log.csv" to the result. Their target
  // lies outside "tree", so it cannot turn up by any other route.
  std::filesystem::create_symlink(real, dir.path() / "tree" / "link.csv");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "tree" / "linked-dir");
  std::filesystem::create_directory_symlink(dir.path() / "tree", dir.path() / "root-link");

  // The root is itself a link and is followed; the rule against links applies to entries below it.
  // File paths keep "root-link" as their prefix.
  const auto set = parser::parse_directory(dir.path() / "root-link", ParseOptions::standard());
  EXPECT_TRUE(set.failures.empty());
  EXPECT_EQ(names(set, dir.path() / "root-link"), std::vector<std::string>{"own.csv"});
}

TEST(ParseDirectory, RootThatIsAFileIsItsOnlyCandidate) {
  ScratchDir dir;
  const auto path = dir.write("one.csv", log_detecting({"A"}));
  const auto set = parser::parse_directory(path, ParseOptions::standard());
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_EQ(set.files[0].path, path);
}

TEST(ParseDirectory, BadFilesFailAloneAndTheOthersLoad) {
  ScratchDir dir;
  std::string binary = "\x89PNG\r\n\x1A\n";
  // Since 131 is odd, the product modulo 256 runs through all byte values, 16 times each in 4,096
  // steps. The data thus holds NUL bytes, line ends, quotes and commas as well as invalid UTF-8.
  for (int i = 0; i < 4'096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xFF));
  dir.write("1-good.csv", log_detecting({"A", "B"}));
  dir.write("2-truncated.csv", log_detecting({"A"}) + "DET,2024-01-01 00:00:00,\"A69-1");
  dir.write("3-binary.csv", binary);
  // The byte F1 opens a four-byte UTF-8 sequence, but the letter "o" that follows is no
  // continuation byte.
  dir.write("4-latin1.csv", log_detecting({"A"}) + "DET,2024-01-01 00:00:00,Se\xF1or,PPM\n");
  // The literal is split after the mark because D is a hexadecimal digit and would otherwise be
  // read as part of the escape.
  dir.write("5-late-bom.csv", log_detecting({"A"}) + "\xEF\xBB\xBF" "DET,t,B,PPM\n");
  dir.write("6-open-quote.csv", log_detecting({"A"}) + "DET,t,\"B,PPM\nDET,t,C,PPM\n");
  dir.write("7-extra-cells.csv", log_detecting({"A"}) + "DET,t,B,PPM,extra\n");
  // A byte order mark is allowed on the first line, so this file fails for its missing magic line
  // and not for the mark.
  dir.write("8-glatos.csv", "\xEF\xBB\xBF" "Date and Time (UTC),Receiver,Transmitter\n2011-04-11 20:17:49,VR2W,A69\n");
  dir.write("9-good.csv", log_detecting({"C"}));

  // One worker and four must give the same files, the same failures and the same order.
  for (unsigned workers : {1u, 4u}) {
    const auto set = parser::parse_directory(dir.path(), ParseOptions::standard(), workers);
    EXPECT_EQ(names(set, dir.path()), (std::vector<std::string>{"1-good.csv", "9-good.csv"}));
    EXPECT_EQ(failure_texts(set, dir.path()),
              (std::vector<std::string>{
                  "2-truncated.csv: bad row at line 5: quoted field is not closed before the physical line ending",
                  "3-binary.csv: invalid encoding: expected UTF-8",
                  "4-latin1.csv: invalid encoding: expected UTF-8",
                  "5-late-bom.csv: invalid schema block: UTF-8 BOM is only allowed on the first non-empty logical line",
                  "6-open-quote.csv: bad row at line 5: quoted field is not closed before the physical line ending",
                  "7-extra-cells.csv: bad row at line 5: row has more populated columns (4) than schema (3)",
                  "8-glatos.csv: missing or invalid magic line: expected 'VEMCO DATA LOG,...'"}));
    // A and B come from "1-good.csv" and C from "9-good.csv".
    EXPECT_EQ(set.unique_transmitters(), 3u);
  }
}

TEST(ParseDirectory, UnreadableFolderIsATraversalFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not restrict the superuser";
  ScratchDir dir;
  dir.write("ok.csv", log_detecting({"A"}));
  dir.write("locked/x.csv", log_detecting({"B"}));
  std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::none);
  const auto set = parser::parse_directory(dir.path(), ParseOptions::standard());
  // Permissions return before the first check, because a failed ASSERT leaves the test at once and
  // would leave the folder locked.
  std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(names(set, dir.path()), std::vector<std::string>{"ok.csv"});
  ASSERT_EQ(set.failures.size(), 1u);
  EXPECT_EQ(set.failures[0].path, dir.path() / "locked");
  EXPECT_TRUE(set.failures[0].error.message().starts_with("I/O error: directory traversal failed: "));
}

// Nests folders of 200-byte names below `dir` until their full path passes PATH_MAX, so the walk
// cannot open the deepest one by its path. Removes the chain again when destroyed.
class TooDeepFolders {
 public:
  // Each level adds 200 letters and a slash, so 22 levels add 4,422 bytes, more than the 4,096 of
  // PATH_MAX on Linux.
  static constexpr int kLevels = 22;
  explicit TooDeepFolders(const std::filesystem::path& dir) : dir_(dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels && fd >= 0; ++level) {
      ::mkdirat(fd, name().c_str(), 0700);
      // The child is opened through its parent's descriptor, so the parent may be closed only
      // afterwards. Working relative to descriptors keeps each call's path short even when the
      // full path is over the limit. A failed open yields -1 and ends the loop.
      const int next = ::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  ~TooDeepFolders() { remove(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY), 0); }
  static std::string name() { return std::string(200, 'd'); }

 private:
  // Goes down to the deepest folder first and removes on the way back, since a folder must be
  // empty to be removed. One descriptor per level stays open meanwhile, 23 at the deepest point. A
  // level that does not exist ends the descent.
  static void remove(int fd, int level) {
    if (fd < 0) return;
    if (level < kLevels) {
      remove(::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY), level + 1);
      ::unlinkat(fd, name().c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
  }
  std::filesystem::path dir_;
};

TEST(ParseDirectory, FolderThatCannotBeOpenedIsATraversalFailureBeforeFileFailures) {
  ScratchDir dir;
  dir.write("ok.csv", log_detecting({"A"}));
  dir.write("zz-bad.csv", "not a log\n");
  std::filesystem::create_directory(dir.path() / "x");
  // Declared after the scratch folder and so destroyed before it, which takes the overlong chain
  // away before the scratch folder itself goes.
  const TooDeepFolders chain(dir.path() / "x");
  const auto set = parser::parse_directory(dir.path(), ParseOptions::standard());
  EXPECT_EQ(names(set, dir.path()), std::vector<std::string>{"ok.csv"});
  ASSERT_EQ(set.failures.size(), 2u);
  EXPECT_GT(set.failures[0].path.native().size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_TRUE(set.failures[0].error.message().starts_with("I/O error: directory traversal failed: "))
      << set.failures[0].error.message();
  EXPECT_TRUE(set.failures[0].error.message().ends_with("File name too long")) << set.failures[0].error.message();
  EXPECT_EQ(set.failures[1].path, dir.path() / "zz-bad.csv");
}

TEST(ParsedLogSet, TotalsOverFiles) {
  ScratchDir dir;
  dir.write("a.csv", log_detecting({"A", "B", "B"}));
  // This file adds two DET rows and one OTHER row. Over both files that gives 3 + 2 = 5 DET rows
  // and 6 records in all.
  dir.write("b.csv", log_detecting({"B", "C"}) + "OTHER_DESC,x\nOTHER,1\n");
  const auto set = parser::parse_directory(dir.path(), ParseOptions::standard());
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.files[0].transmitter_ids, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(set.files[1].transmitter_ids, (std::set<std::string>{"B", "C"}));
  // B occurs in both files and counts once, so the result is 3 and not the sum 4.
  EXPECT_EQ(set.unique_transmitters(), 3u);
  EXPECT_EQ(set.total_records(), 6u);
  // EMPTY is declared in both files but has no rows, so it is missing from these totals while its
  // table still exists.
  EXPECT_EQ(set.record_type_totals(), (std::map<std::string, std::uint64_t>{{"DET", 5}, {"OTHER", 1}}));
  EXPECT_EQ(set.estimated_memory_bytes(), set.files[0].estimated_memory_bytes + set.files[1].estimated_memory_bytes);
  EXPECT_TRUE(set.files[0].tables.contains("EMPTY"));
}

TEST(Readers, BufferedReaderServesSmallReadsFromItsBufferAndLargeOnesDirectly) {
  // The first read fills the 8,192-byte buffer and takes 100, leaving 8,092. The next read gets
  // just those, although it has room for 10,000. The other 11,808 bytes may arrive in any split:
  // the loop checks their sum and stops at a read of 0.
  const std::string bytes(20'000, 'x');
  MemoryReader inner(bytes);
  BufferedReader reader(inner, 8'192);
  std::vector<char> small(100);
  std::vector<char> large(10'000);
  std::size_t total = 0;
  auto first = reader.read(small);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 100u);
  auto second = reader.read(large);  // the buffer still holds bytes: served from it
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 8'092u);
  total = *first + *second;
  for (;;) {
    auto n = reader.read(large);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, bytes.size());
}

}  // namespace
}  // namespace corv::fcsv
