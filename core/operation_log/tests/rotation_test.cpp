// Appending and rotation: the size boundary, oversize lines, archive contents and names, leftovers,
// a failed compression, directory creation, an unwritable directory and a write cut short.

#include <signal.h>
#include <sys/resource.h>
#include <zstd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/operation_log/operation_log.h"
#include "core/operation_log/tests/log_test_support.h"

namespace corv::operation_log::testing {
namespace {

using json::Value;

// Has no project paths, so the length of a line does not depend on the temporary directory a test
// runs in.
const OperationContext kContext{"desktop", std::nullopt, std::nullopt};

// The line an event with a `pad`-character text payload makes (fixed clocks, single-digit sequence).
std::size_t event_line_length(std::size_t pad) {
  TempDir probe;
  FakeClocks clocks;
  auto log = OperationLog::create(test_config(probe.path()), clocks.clocks());
  // The letter x needs no JSON escape, so a longer pad adds exactly one byte per character.
  log->write_operation_event(kContext, "probe", Value(std::string(pad, 'x')));
  return read_file(probe.path() / "current.jsonl").size();
}

// Writes one event whose line is exactly `length` bytes, line feed included.
void write_event_of_length(OperationLog& log, std::size_t length) {
  // Length with an empty text payload; the remainder is filled with x. This holds while the log's
  // timestamps are as long as the probe's and its sequence has one digit. A failed assertion
  // leaves just this helper, and the calling test goes on.
  const std::size_t base = event_line_length(0);
  ASSERT_GE(length, base);
  log.write_operation_event(kContext, "probe", Value(std::string(length - base, 'x')));
}

// An empty sequence gives the common front part of the names, to which a test can add its own
// numbers.
std::string archive_stem(std::int64_t micros, const char* sequence) {
  return "operations-" + std::to_string(micros) + "-pid4242-" + sequence;
}

class RotationTest : public ::testing::Test {
 protected:
  fs::path current() const { return tmp_.path() / "current.jsonl"; }
  // A max_current of 1 makes a record rotate whenever the file already holds something; 1 << 40
  // keeps rotation out of a test.
  std::shared_ptr<OperationLog> make_log(std::uint64_t max_current) {
    return OperationLog::create(test_config(tmp_.path(), max_current), clocks_.clocks());
  }

  TempDir tmp_;
  FakeClocks clocks_;
};

// The limit is 100 + line bytes. A record of `line` bytes fills the file exactly and is appended;
// one byte more would pass the limit, so the old 100 bytes are archived first and the new file
// holds just the new line.
TEST_F(RotationTest, LineThatReachesTheLimitIsAppendedOneByteMoreRotates) {
  // Ends in a line feed, since after an unfinished last line the log starts a new one, and the
  // extra byte would shift the boundary.
  const std::string prefill = std::string(99, 'a') + "\n";  // 100 bytes
  const std::size_t line = event_line_length(20);
  struct Case {
    std::size_t line_length;
    bool rotates;
  };
  for (const Case c : {Case{line, false}, Case{line + 1, true}}) {
    SCOPED_TRACE(c.line_length);
    TempDir tmp;
    write_file(tmp.path() / "current.jsonl", prefill);
    // The prefilled file is older than the log, so its 100 bytes have to be counted from the file
    // itself.
    auto log = OperationLog::create(test_config(tmp.path(), 100 + line), clocks_.clocks());
    write_event_of_length(*log, c.line_length);

    const std::string content = read_file(tmp.path() / "current.jsonl");
    if (c.rotates) {
      EXPECT_EQ(content.size(), c.line_length);
      EXPECT_EQ(names_in(tmp.path()).size(), 2u);  // current + one archive
    } else {
      EXPECT_EQ(content.size(), 100 + c.line_length);
      EXPECT_EQ(content.substr(0, 100), prefill);
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"current.jsonl"});
    }
  }
}

// With a limit of 10 bytes, the 500-character record fits nowhere. Rotating an empty or missing
// file would gain nothing, so the line is written whole; the next record then finds a file over
// the limit and rotates it.
TEST_F(RotationTest, OversizeLineGoesWholeIntoAnEmptyOrMissingFileAndTheNextRecordRotates) {
  for (const bool file_exists : {false, true}) {
    SCOPED_TRACE(file_exists ? "empty current file" : "no current file");
    TempDir tmp;
    if (file_exists) write_file(tmp.path() / "current.jsonl", "");
    auto log = OperationLog::create(test_config(tmp.path(), 10), clocks_.clocks());
    log->write_operation_event(kContext, "big", Value(std::string(500, 'b')));
    const std::string oversize = read_file(tmp.path() / "current.jsonl");
    EXPECT_EQ(split_lines(oversize).size(), 1u);
    EXPECT_GT(oversize.size(), 500u);

    log->write_operation_event(kContext, "next", Value());
    const fs::path archive = tmp.path() / (archive_stem(clocks_.wall_micros(), "0001") + ".jsonl.zst");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(zstd_decompress({archive}, tmp_.path()), oversize);
    EXPECT_EQ(Value::parse(read_file(tmp.path() / "current.jsonl"))["operation"], "next");
  }
}

TEST_F(RotationTest, ArchiveIsOneZstdFrameOfTheFormerCurrentFileAndNothingIsLeftOver) {
  // Several encoder input blocks of mixed text, non-ASCII bytes included, no trailing line feed.
  std::string former;
  // The product makes the lines differ and stays within int: a line has at least 18 bytes, so i
  // stays below 22'223 and the product below 176 million.
  for (int i = 0; former.size() < 400'000; ++i) former += "line " + std::to_string(i * 7919) + " été \xF0\x9F\x90\x9F\n";
  former += "tail without line feed";
  write_file(current(), former);
  auto log = make_log(1000);
  // Moves time between creation and rotation, so the name checked below must come from the moment
  // of rotation.
  clocks_.advance(3s);
  log->write_operation_event(kContext, "after", Value{{"k", 1}});

  const std::string stem = archive_stem(clocks_.wall_micros(), "0001");
  // The exact listing rules out a leftover rotated .jsonl or .tmp file.
  EXPECT_EQ(names_in(tmp_.path()), (std::vector<std::string>{"current.jsonl", stem + ".jsonl.zst"}));
  const fs::path archive = tmp_.path() / (stem + ".jsonl.zst");
  EXPECT_EQ(zstd_decompress({archive}, tmp_.path()), former);

  const std::string compressed = read_file(archive);
  EXPECT_LT(compressed.size(), former.size() / 4);
  // Gives the size of the first frame. When it equals the file size, there is one frame with
  // nothing behind it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()), compressed.size());

  const auto lines = split_lines(read_file(current()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Value::parse(lines[0])["operation"], "after");
}

// The preset counts archives already made, so the next one gets preset + 1. Four digits are a
// minimum width, not a cut: 9 gives 0010, 9999 gives 10000.
TEST_F(RotationTest, ArchiveNumbersArePaddedToFourDigits) {
  struct Case {
    std::uint64_t preset;  // archives already made by this process
    const char* number;
  };
  for (const Case c : {Case{0, "0001"}, Case{9, "0010"}, Case{998, "0999"}, Case{9999, "10000"},
                       Case{123455, "123456"}}) {
    SCOPED_TRACE(c.number);
    TempDir tmp;
    auto log = OperationLog::create(test_config(tmp.path(), 1), clocks_.clocks());
    log->set_archive_sequence_for_testing(c.preset);
    log->write_operation_event(kContext, "first", Value());
    log->write_operation_event(kContext, "second", Value());
    EXPECT_TRUE(fs::exists(tmp.path() / (archive_stem(clocks_.wall_micros(), c.number) + ".jsonl.zst")))
        << ::testing::PrintToString(names_in(tmp.path()));
  }
}

// Four records with a limit of 1 make three archives, because the first finds no file to rotate.
// The last payload, 3, stays in current.jsonl.
TEST_F(RotationTest, EveryRotationTakesTheNextNumber) {
  auto log = make_log(1);
  for (int i = 0; i < 4; ++i) log->write_operation_event(kContext, "e", Value(i));
  const std::string stem = archive_stem(clocks_.wall_micros(), "");
  EXPECT_EQ(names_in(tmp_.path()),
            (std::vector<std::string>{"current.jsonl", stem + "0001.jsonl.zst", stem + "0002.jsonl.zst",
                                      stem + "0003.jsonl.zst"}));
  EXPECT_EQ(Value::parse(read_file(current()))["payload"], 3);
}

TEST_F(RotationTest, FailedCompressionKeepsTheRotatedFileAndStillAppends) {
  const std::string former = "{\"old\":1}\n";
  write_file(current(), former);
  const std::string stem = archive_stem(clocks_.wall_micros(), "0001");
  // A directory where the temporary archive must go: creating it fails, and so does removing it.
  fs::create_directories(tmp_.path() / (stem + ".jsonl.zst.tmp") / "occupied");
  auto log = make_log(1);
  log->write_operation_event(kContext, "after", Value());

  // The old records stay readable under the uncompressed name, so a failed compression loses none
  // of them.
  EXPECT_EQ(read_file(tmp_.path() / (stem + ".jsonl")), former);
  EXPECT_FALSE(fs::exists(tmp_.path() / (stem + ".jsonl.zst")));
  EXPECT_EQ(Value::parse(read_file(current()))["operation"], "after");
}

TEST_F(RotationTest, RotationPrunesArchivesThatAgedMeanwhile) {
  const fs::path old_archive = tmp_.path() / "operations-1-pid1-0001.jsonl.zst";
  write_file(old_archive, "old");
  // Age is taken from the modification time, not from the 1 in the name. Measured on the fake
  // clock, the archive is 24 hours old at creation, under the 48-hour limit, and 72 hours old
  // after the advance.
  set_mtime_ns(old_archive, clocks_.wall_ns() - std::chrono::nanoseconds(24h).count());
  write_file(current(), "{}\n");
  auto log = OperationLog::create(test_config(tmp_.path(), 1, 1ull << 40, 48h), clocks_.clocks());
  // Must hold here, or the check at the end would pass just because creation had already removed
  // the archive.
  ASSERT_TRUE(fs::exists(old_archive));  // one day old at creation: kept

  clocks_.advance(48h);
  log->write_operation_event(kContext, "rotates", Value());
  EXPECT_FALSE(fs::exists(old_archive));
  EXPECT_TRUE(fs::exists(tmp_.path() / (archive_stem(clocks_.wall_micros(), "0001") + ".jsonl.zst")));
}

TEST_F(RotationTest, FirstRecordCreatesTheDirectoryWithItsParents) {
  const fs::path dir = tmp_.path() / "data" / "logs" / "operations";
  auto log = OperationLog::create(test_config(dir), clocks_.clocks());
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));  // creating the log writes nothing
  log->write_data_model_transition(kContext, "first", Value());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"current.jsonl"});
  const auto lines = split_lines(read_file(dir / "current.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Value::parse(lines[0])["operation"], "first");
}

TEST_F(RotationTest, UnwritableDirectoryDropsRecordsWithoutFailingTheCaller) {
  // A plain file in the place of a parent directory makes directory creation fail even for root,
  // which permission bits would not.
  write_file(tmp_.path() / "plain-file", "not a directory");
  const fs::path dir = tmp_.path() / "plain-file" / "logs" / "operations";
  auto log = OperationLog::create(test_config(dir, 1, 1), clocks_.clocks());
  log->write_operation_event(kContext, "lost", Value());
  log->write_data_model_transition(kContext, "lost", Value());
  Operation operation = log->start_operation(kContext, "lost", true, Value());
  operation.finish_failure("internal error: x", Value());
  // The operation is spent although its record was lost.
  EXPECT_TRUE(operation.finished());
  EXPECT_EQ(read_file(tmp_.path() / "plain-file"), "not a directory");

  // The same log keeps working once the directory can be made.
  fs::remove(tmp_.path() / "plain-file");
  log->write_operation_event(kContext, "kept", Value());
  EXPECT_EQ(Value::parse(read_file(dir / "current.jsonl"))["operation"], "kept");
}

TEST_F(RotationTest, UnwritableCurrentFileDropsTheRecord) {
  fs::create_directories(current() / "occupied");  // "current.jsonl" is a directory: opening it fails
  auto log = make_log(1ull << 40);
  log->write_operation_event(kContext, "lost", Value());
  EXPECT_TRUE(fs::is_directory(current()));
  EXPECT_EQ(names_in(current()), std::vector<std::string>{"occupied"});
}

// While it lives, files of this process cannot grow past `limit` bytes and a write that would take
// one further is cut short (SIGXFSZ ignored, so the system answers EFBIG instead of ending us).
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, and the destructor undoes both in the
  // opposite order. With the limit in force and the default action in place, an oversize write
  // would end the process.
  explicit FileSizeLimit(rlim_t limit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    // The copy keeps the hard limit as it was and lowers just the soft one. An unprivileged
    // process could not raise a lowered hard limit again, so the destructor could not restore it.
    rlimit limited = saved_limit_;
    limited.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction saved_action_ {};
  rlimit saved_limit_{};
};

TEST_F(RotationTest, WriteCutShortLeavesNoFragmentAndEveryLineWhole) {
  auto log = make_log(1ull << 40);
  log->write_operation_event(kContext, "first", Value());
  const std::string before = read_file(current());
  // The limit lets 40 bytes of the next record reach the file (a full disk cuts the same way).
  std::string after_failure;
  {
    // The payload alone is 200 bytes, so the write is sure to be cut. The log then has to take the
    // file back to its former length.
    const FileSizeLimit limit(before.size() + 40);
    log->write_operation_event(kContext, "lost", Value(std::string(200, 'x')));
    after_failure = read_file(current());
  }
  // Checked after the limit is lifted, because it covers files written by the whole process, a
  // redirected test report included.
  EXPECT_EQ(after_failure, before);

  log->write_operation_event(kContext, "next", Value());
  const auto lines = split_lines(read_file(current()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Value::parse(lines[0])["operation"], "first");
  EXPECT_EQ(Value::parse(lines[1])["operation"], "next");
}

// A fragment found in the file is kept and closed with a line feed. Without that, the new record
// would be glued to it and neither could be parsed.
TEST_F(RotationTest, RecordAfterAFragmentStartsALineOfItsOwn) {
  // What a writer killed part way leaves: a record that ends no line.
  write_file(current(), "{\"operation\":\"whole\"}\n{\"operation\":\"to");
  auto log = make_log(1ull << 40);
  log->write_operation_event(kContext, "next", Value());
  const auto lines = split_lines(read_file(current()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"operation\":\"to");
  EXPECT_EQ(Value::parse(lines[2])["operation"], "next");
  EXPECT_TRUE(read_file(current()).ends_with("\n"));
}

}  // namespace
}  // namespace corv::operation_log::testing
