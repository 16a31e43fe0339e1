/*
 * Checks reading and inspecting an open file through its descriptor, using real files in a
 * temporary directory. The fixture's open_with writes the bytes, keeps the descriptor in fd_ and
 * returns the metadata that read_and_inspect_file takes beside it. Results have two layers: the
 * outer one fails when reading fails, while a file that reads well but is no log still gives its
 * digest and carries the reason in the inner one. Sizes on both sides of 200,000 bytes decide
 * whether the whole file or only a head and a tail is inspected. fd_ holds one descriptor, so a
 * test that opens a second file closes the first beforehand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/synth/synth.h"
#include "core/files/inspection.h"

namespace {

namespace fs = std::filesystem;
using namespace corv::files;
using namespace corv::files::inspection;

class InspectFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. A parameterized test's name contains
    // a slash, as in "IsAReadError/Grew", so this path can be nested and needs create_directories
    // rather than create_directory.
    dir_ = fs::temp_directory_path() /
           ("corv-inspect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // fd_ stays -1 until open_with runs, so a test that never opens a file closes nothing here.
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }

  // Writes `bytes` to a file and opens it; returns its metadata.
  FileMetadata open_with(const std::string& bytes) {
    const fs::path path = dir_ / "log.csv";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it.
    // The bytes are therefore on file before the open and the metadata call below.
    std::ofstream(path, std::ios::binary) << bytes;
    // Overwrites fd_ without closing the old descriptor; a caller that opens again must close it
    // first.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return metadata_of(fd_).value();
  }

  std::expected<InspectedFile, ReadError> inspect(const std::string& bytes) {
    const FileMetadata metadata = open_with(bytes);
    return read_and_inspect_file(fd_, metadata);
  }

  fs::path dir_;
  int fd_ = -1;
};

// Declares columns but holds no data rows, so each fact a test finds comes from a row it added
// itself.
const std::string kLogStart =
    "VEMCO DATA LOG,2.0.0,fc,vd\n"
    "EVENT_INIT_DESC,Device Time (UTC),Model,Serial Number\n"
    "EVENT_OFFLOAD_DESC,Device Time (UTC),Serial Number\n";

// `start`, then filler lines of an undeclared type, then `end`, exactly `size` bytes long. `middle`
// is placed at byte offset 100,000 (inside neither window part of a large file).
std::string log_of_size(std::size_t size, const std::string& start, const std::string& middle, const std::string& end) {
  std::string bytes = start;
  // Brings `bytes` to exactly `target` bytes, which must lie at least 5 above the current size or
  // the unsigned subtraction wraps. A full filler line takes 49 bytes (4 + 44 + 1) and is added
  // only while 54 or more remain, so 5 to 53 are left for the last line. With 54 remaining, one
  // full line leaves 5, and the last line is just "PAD," and its line end.
  const auto fill_to = [&](std::size_t target) {
    while (target - bytes.size() >= 54) bytes += "PAD," + std::string(44, 'p') + "\n";
    bytes += "PAD," + std::string(target - bytes.size() - 5, 'q') + "\n";
  };
  if (!middle.empty()) {
    fill_to(100'000);
    bytes += middle;
  }
  // Stops short by the length of `end`, so that the closing row finishes on the last byte of the
  // file.
  fill_to(size - end.size());
  bytes += end;
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST_F(InspectFile, DigestCoversEveryByteOfSmallAndLargeFiles) {
  auto small = inspect("abc");
  ASSERT_TRUE(small);
  // "abc" has no line end, yet it counts as a first record and fails as a wrong magic line: a
  // small file is not cut to whole lines.
  EXPECT_EQ(small->content_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_FALSE(small->inspection);
  EXPECT_EQ(small->inspection.error(), "invalid magic line: expected VEMCO DATA LOG");

  ::close(fd_);
  auto large = inspect(std::string(1'000'000, 'a'));  // no line end anywhere: both parts frame to nothing
  ASSERT_TRUE(large);
  // This is the digest of all million bytes, so the middle that inspection skips still has to pass
  // through the hash.
  EXPECT_EQ(large->content_sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  ASSERT_FALSE(large->inspection);
  EXPECT_EQ(large->inspection.error(), "missing magic line: no records in inspection window");
}

TEST_F(InspectFile, EmptyFileHasTheEmptyDigestAndNoMagicLine) {
  const auto inspected = inspect("");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->content_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_FALSE(inspected->inspection);
  EXPECT_EQ(inspected->inspection.error(), "missing magic line: no records in inspection window");
}

TEST_F(InspectFile, ReadsFromTheStartWhereverTheFileStands) {
  const FileMetadata metadata = open_with(kLogStart + "EVENT_INIT,t0,VR2W,42\n");
  // Moves the file offset to the end. A reader that went on from the current offset would get no
  // bytes and find no magic line.
  ASSERT_GT(::lseek(fd_, 0, SEEK_END), 0);
  const auto inspected = read_and_inspect_file(fd_, metadata);
  ASSERT_TRUE(inspected);
  ASSERT_TRUE(inspected->inspection) << inspected->inspection.error();
  EXPECT_EQ(inspected->inspection->receiver_serial, "42");
}

TEST_F(InspectFile, FileAtTheSmallLimitIsReadWhole) {
  const std::string init = "EVENT_INIT,t0,VR2W,42\n";
  // The EVENT_INIT row sits at offset 100,000 of 200,000. Finding serial 42 beside the 43 of the
  // last row shows that the limit itself still belongs to small files.
  const auto inspected = inspect(log_of_size(200'000, kLogStart, init, "EVENT_OFFLOAD,t9,43\n"));
  ASSERT_TRUE(inspected);
  ASSERT_TRUE(inspected->inspection) << inspected->inspection.error();
  EXPECT_EQ(inspected->inspection->receiver_serial, "42");
  EXPECT_EQ(inspected->inspection->offload_receiver_serial, "43");
}

TEST_F(InspectFile, LargerFileSkipsWhatLiesBetweenHeadAndTail) {
  const std::string init = "EVENT_INIT,t0,VR2W,42\n";
  // One byte more than the limit changes the result. The EVENT_INIT row still starts at offset
  // 100,000, but the last 100,000 bytes now start at 100,001, so its first letter falls outside
  // them and the rest is dropped as a cut line. The model serial is then absent, which is no
  // error.
  const auto inspected = inspect(log_of_size(200'001, kLogStart, init, "EVENT_OFFLOAD,t9,43\n"));
  ASSERT_TRUE(inspected);
  ASSERT_TRUE(inspected->inspection) << inspected->inspection.error();
  EXPECT_EQ(inspected->inspection->receiver_serial, std::nullopt);
  EXPECT_EQ(inspected->inspection->offload_receiver_serial, "43");
}

TEST_F(InspectFile, RecordStartingWhereTheTailBeginsIsSeen) {
  // The byte before the last 100,000 is a line end, so the tail is read whole.
  const std::string offload = "EVENT_OFFLOAD,t9,43\n";
  std::string bytes = log_of_size(200'000, kLogStart, "", "");
  // The offload row takes 20 bytes, the '#' run 99,979 and the line end 1, which adds up to
  // 100,000. The row therefore starts exactly where the last 100,000 bytes do.
  bytes += offload + std::string(100'000 - offload.size() - 1, '#') + "\n";
  ASSERT_EQ(bytes.size(), 300'000u);
  ASSERT_EQ(bytes[bytes.size() - 100'001], '\n');
  const auto inspected = inspect(bytes);
  ASSERT_TRUE(inspected);
  ASSERT_TRUE(inspected->inspection) << inspected->inspection.error();
  EXPECT_EQ(inspected->inspection->offload_receiver_serial, "43");
}

// The deltas falsify the metadata handed to the reader while the file itself stays as written. To
// the reader this looks the same as a file that changed after its metadata was taken.
struct ChangeCase {
  const char* name;
  std::int64_t size_delta;
  std::int64_t mtime_delta;
  ReadError::Kind kind;
  const char* message;
};

class InspectFileChange : public InspectFile, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(InspectFileChange, IsAReadError) {
  const ChangeCase& c = GetParam();
  // 100 bytes takes the path for small files and 300,000 the one for large files; both have to
  // notice the change.
  for (const std::size_t size : {100u, 300'000u}) {
    if (fd_ >= 0) ::close(fd_);
    FileMetadata metadata = open_with(std::string(size, 'x'));
    // The sum is done in signed arithmetic because the delta may be negative: 100 with -1 gives
    // 99.
    metadata.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(metadata.size) + c.size_delta);
    metadata.mtime_seconds += c.mtime_delta;
    const auto inspected = read_and_inspect_file(fd_, metadata);
    ASSERT_FALSE(inspected) << size;
    EXPECT_EQ(inspected.error().kind, c.kind) << size;
    EXPECT_EQ(inspected.error().message, c.message) << size;
  }
}

// A recorded size of 99 for 100 bytes means the file grew and gives invalid_data; 101 means the
// data ends too early and gives unexpected_eof, with the same message. A modification time off by
// one second is refused even though the size matches.
INSTANTIATE_TEST_SUITE_P(
    Changes, InspectFileChange,
    ::testing::Values(
        ChangeCase{"Grew", -1, 0, ReadError::Kind::invalid_data, "file size changed while Scan files was reading it"},
        ChangeCase{"Shrank", 1, 0, ReadError::Kind::unexpected_eof, "file size changed while Scan files was reading it"},
        ChangeCase{"Touched", 0, 1, ReadError::Kind::invalid_data,
                   "file metadata changed while Scan files was reading it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InspectFile, OperatingSystemFailureIsPassedOn) {
  // A directory can be opened read-only and has metadata, but reading from it fails with EISDIR,
  // so the error arises in the read itself.
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const auto inspected = read_and_inspect_file(dir_fd, metadata_of(dir_fd).value());
  ::close(dir_fd);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind, ReadError::Kind::os);
  EXPECT_EQ(inspected.error().os_code, EISDIR);
  EXPECT_EQ(inspected.error().message, "Is a directory");
  EXPECT_FALSE(inspected.error().not_found());

  const auto closed = metadata_of(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().os_code, EBADF);
}

TEST_F(InspectFile, GeneratedLogsGiveTheFactsTheirGeneratorWrote) {
  // 60 detections stay below the small-file limit; 3,000 make the window a head and a tail.
  for (const std::uint64_t det_rows : {60u, 3000u}) {
    for (std::uint64_t index = 0; index < 2; ++index) {
      std::string bytes;
      // write_log hands over the log in pieces through the callback, where an empty return value
      // means success, and reports the facts it wrote. Those facts serve as the expected values
      // below.
      const auto report = corv::synth::write_log(
          {.seed = 5, .file_index = index, .file_count = 2, .det_rows = det_rows},
          [&](std::string_view piece) -> std::expected<void, corv::synth::SynthError> {
            bytes.append(piece);
            return {};
          });
      ASSERT_TRUE(report);
      // Guards the premise of the loop: if the generator's output changed in size, one of the two
      // reading paths could go untested without this check.
      ASSERT_EQ(bytes.size() > kSmallFileLimit, det_rows == 3000u);
      if (fd_ >= 0) ::close(fd_);
      const auto inspected = inspect(bytes);
      ASSERT_TRUE(inspected);
      ASSERT_TRUE(inspected->inspection) << inspected->inspection.error();
      const InspectionResult& r = *inspected->inspection;
      const corv::synth::InspectionFacts& facts = report->inspection;
      const std::string label = report->file_name + " " + std::to_string(det_rows);
      EXPECT_EQ(r.source_filename, facts.source_filename) << label;
      EXPECT_EQ(r.source_uuid, facts.source_uuid) << label;
      EXPECT_EQ(r.source_size_bytes, facts.source_size_bytes) << label;
      EXPECT_EQ(r.receiver_model, facts.receiver_model) << label;
      EXPECT_EQ(r.receiver_serial, facts.receiver_serial) << label;
      EXPECT_EQ(r.firmware_version, facts.firmware_version) << label;
      EXPECT_EQ(r.local_timezone, facts.local_timezone) << label;
      EXPECT_EQ(r.init_device_time, facts.init_device_time) << label;
      EXPECT_EQ(r.offload_device_time, facts.offload_device_time) << label;
      EXPECT_EQ(r.offload_external_time, facts.offload_external_time) << label;
      EXPECT_EQ(r.offload_ppm_count, facts.offload_ppm_count) << label;
      EXPECT_EQ(r.offload_hr_count, facts.offload_hr_count) << label;
      EXPECT_EQ(r.offload_memory_remaining_percent, facts.offload_memory_remaining_percent) << label;
      EXPECT_EQ(r.offload_battery_remaining_percent, facts.offload_battery_remaining_percent) << label;
      ASSERT_TRUE(r.fathom_csv.producer);
      EXPECT_EQ(r.fathom_csv.producer->format_version, report->producer.format_version) << label;
      EXPECT_EQ(r.fathom_csv.producer->vdatapi, report->producer.vdatapi) << label;
      for (const auto& [type, row] : r.fathom_csv.records) {
        EXPECT_TRUE(type == "DATA_SOURCE_FILE" || type == "DET" || type == "EVENT_INIT" || type == "EVENT_OFFLOAD")
            << type;
      }
      // The loop above admits four type names and the keys are distinct, so a count of four means
      // that each of them was captured.
      EXPECT_EQ(r.fathom_csv.records.size(), 4u) << label;
    }
  }
}

}  // namespace
