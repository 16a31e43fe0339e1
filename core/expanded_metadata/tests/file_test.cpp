// "expanded-metadata.json" on disk: reading (missing, not a regular file, refused contents, the loose
// updated_at forms) and the atomic save with a failure injected at each of its steps.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/file_testing.h"
#include "tests/support/test_support.h"

namespace corv::expanded_metadata {
namespace {

namespace fs = std::filesystem;
// Reads the raw contents through the test support instead of read_file, so a save is compared byte
// for byte and not through the reader under test.
std::string bytes(const fs::path& path) { return corv::testing::read_file(path); }

// GoogleTest builds a new fixture for each test, so every test has its own scratch directory. The
// project directory inside it does not exist until a test or put() makes it, which the
// missing-file test relies on.
class MetadataFile : public ::testing::Test {
 protected:
  // The injected failure lives outside the fixture. Without this reset, a test that stops early at
  // a failed ASSERT would leave its failure armed for the saves of later tests.
  void TearDown() override { testing::fail_saves_at(std::nullopt, 0); }

  fs::path dir() const { return scratch_.path() / "Corvantiline.project"; }
  fs::path target() const { return dir() / "expanded-metadata.json"; }
  // The relative path must name the same file as target(); if one changes, the other has to
  // follow.
  void put(std::string_view text) const { scratch_.write("Corvantiline.project/expanded-metadata.json", text); }
  // Lists all names in the directory, so a leftover temporary sibling appears as an extra entry.
  // Sorted because directory_iterator gives no fixed order. The directory must exist, or the
  // iterator throws.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  corv::testing::ScratchDir scratch_;
};

// Here even the directory is missing. Reading still succeeds with a default document, and the last
// check makes sure that the read did not create the directory on the way.
TEST_F(MetadataFile, MissingFileIsTheEmptyDocumentAndNothingIsCreated) {
  auto document = read_file(dir());
  ASSERT_TRUE(document);
  EXPECT_EQ(*document, ExpandedMetadataFile{});
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(MetadataFile, OnlyARegularFileIsRead) {
  fs::create_directories(dir());
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // like a plain file would hang here instead of failing.
  ASSERT_EQ(::mkfifo(target().c_str(), 0644), 0);
  EXPECT_EQ(read_file(dir()).error(),
            ExpandedMetadataError::internal("expanded metadata read " + target().string() + ": not a regular file"));
  fs::remove(target());
  scratch_.write("elsewhere.json", R"({"schema_version": 1})");
  // The link leads to a valid document, so the refusal can only come from the link itself and not
  // from what it points to.
  fs::create_symlink(scratch_.path() / "elsewhere.json", target());
  EXPECT_EQ(read_file(dir()).error().message,
            "expanded metadata read " + target().string() + ": not a regular file");
  fs::remove(target());
  fs::create_directory(target());
  EXPECT_EQ(read_file(dir()).error().message,
            "expanded metadata read " + target().string() + ": not a regular file");
}

// Covers the stages that can refuse a file: parsing, the version check and the updated_at check.
// Parse and timestamp failures are internal errors, while an unsupported version is reported as
// invalid args.
TEST_F(MetadataFile, RefusedContents) {
  struct Case {
    std::string_view text;
    ExpandedMetadataError error;
  };
  // The document `{"schema_version": 1}` takes 21 columns and the space column 22, so the second
  // document is refused at column 23. The refused updated_at is quoted with escapes: a quote
  // followed by a newline appears as `\"\n`, which keeps the message on one line.
  const Case cases[] = {
      {"", ExpandedMetadataError::internal("expanded metadata parse: EOF while parsing a value at line 1 column 0")},
      {"{\"schema_version\": 1} {\"schema_version\": 1}",
       ExpandedMetadataError::internal("expanded metadata parse: trailing characters at line 1 column 23")},
      {"{\"schema_version\": 2}",
       ExpandedMetadataError::invalid_args("unsupported expanded metadata schema_version 2")},
      {"{\"schema_version\": 1, \"updated_at\": \"2024-01-01 00:00:00\"}",
       ExpandedMetadataError::internal("invalid expanded metadata updated_at: expected RFC 3339 UTC timestamp ending "
                                       "in Z, got \"2024-01-01 00:00:00\"")},
      {"{\"schema_version\": 1, \"updated_at\": \"\\\"\\n\"}",
       ExpandedMetadataError::internal("invalid expanded metadata updated_at: expected RFC 3339 UTC timestamp ending "
                                       "in Z, got \"\\\"\\n\"")},
      {"\xff", ExpandedMetadataError::internal("expanded metadata parse: expected value at line 1 column 1")},
  };
  for (const Case& c : cases) {
    put(c.text);
    auto document = read_file(dir());
    ASSERT_FALSE(document) << c.text;
    // Compares whole errors, so a right message with the wrong kind fails too.
    EXPECT_EQ(document.error(), c.error) << c.text;
  }
  // text() puts the kind in front of the message; `message` itself holds no such prefix.
  EXPECT_EQ(cases[2].error.text(), "invalid args: unsupported expanded metadata schema_version 2");
}

TEST(LooseUpdatedAt, AcceptedAndRefusedForms) {
  // Looser than the canonical form: unpadded parts, a leading plus on the year, second 60 and nine
  // fraction digits all pass.
  for (std::string_view accepted : {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.123456789Z", "1970-01-01T00:00:00Z",
                                    "2024-1-1T0:0:0Z", "+2024-01-01T00:00:60Z", "2024-02-29T23:59:59Z"}) {
    EXPECT_TRUE(is_loose_utc_timestamp(accepted)) << accepted;
  }
  // Several of these sit just past an accepted limit: second 61 against 60, the last second of
  // 1969 against the start of 1970, and 29 February in 2023 against 2024. An offset of +00:00 is
  // refused although it means UTC, because the text must end in Z.
  for (std::string_view refused : {"1969-12-31T23:59:59Z", "2024-01-01T00:00:00", "2024-01-01t00:00:00Z",
                                   "2024-01-01T00:00:00.Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                                   "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z", "2024-13-01T00:00:00Z",
                                   "2024-01-01T00:00Z", "2024-01-01T00:00:00+00:00", "Z", "", "2024--01-01T00:00:00Z"}) {
    EXPECT_FALSE(is_loose_utc_timestamp(refused)) << refused;
  }
}

// The old contents are not JSON, so the save must succeed without being able to read what it
// replaces.
TEST_F(MetadataFile, ASaveReplacesTheFileAndLeavesNoSibling) {
  put("not json at all");
  ExpandedMetadataFile document;
  document.updated_at = "2024-05-01T10:00:00Z";
  ASSERT_TRUE(write_file(dir(), document));
  // The file holds exactly what to_text gives, with nothing added such as a final newline.
  EXPECT_EQ(bytes(target()), *to_text(document));
  EXPECT_EQ(entries(), std::vector<std::string>{"expanded-metadata.json"});
  EXPECT_EQ(*read_file(dir()), document);

  // A missing directory is created with its parents.
  const fs::path deeper = scratch_.path() / "a" / "b";
  ASSERT_TRUE(write_file(deeper, document));
  EXPECT_TRUE(fs::is_regular_file(deeper / "expanded-metadata.json"));
}

// Each step of the save is made to fail in turn. The old bytes must still be there and the
// temporary file gone, whichever step it was.
TEST_F(MetadataFile, AFailedSaveKeepsTheOldFileAndRemovesItsSibling) {
  put("{\"schema_version\": 1}");
  const std::string old = bytes(target());
  ExpandedMetadataFile document;
  // The new document has to differ from the old one, or a replacement that went through would not
  // show in the bytes.
  document.devices.push_back({"NEW", std::nullopt, std::nullopt, {}});
  // The temporary file stands beside its target, where a rename can replace it atomically; across
  // file systems a rename fails. The name goes on after the process id, so the cases compare only
  // the start of the message.
  const std::string tmp = dir().string() + "/.tmp-expanded-metadata.json-" + std::to_string(::getpid()) + "-";
  struct Case {
    testing::WriteStep step;
    int error;
    std::string start;
  };
  const Case cases[] = {
      {testing::WriteStep::create, EROFS, "expanded metadata create " + tmp},
      {testing::WriteStep::write, ENOSPC, "expanded metadata write " + tmp},
      {testing::WriteStep::sync, EIO, "expanded metadata sync " + tmp},
      {testing::WriteStep::rename, EACCES, "expanded metadata replace " + target().string() + " with " + tmp},
  };
  for (const Case& c : cases) {
    testing::fail_saves_at(c.step, c.error);
    auto saved = write_file(dir(), document);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ExpandedMetadataError::Kind::internal);
    EXPECT_TRUE(saved.error().message.starts_with(c.start)) << saved.error().message;
    // The injected errno must come out as the system's own text at the end. Together with the
    // start, this pins the message except for the unpredictable end of the temporary name.
    EXPECT_TRUE(saved.error().message.ends_with(": " + std::string(std::strerror(c.error)))) << saved.error().message;
    EXPECT_EQ(bytes(target()), old);
    EXPECT_EQ(entries(), std::vector<std::string>{"expanded-metadata.json"});
  }
  // Disarmed so that the failures below come from the real file system.
  testing::fail_saves_at(std::nullopt, 0);

  // The data directory cannot be made: a file stands where it should be.
  scratch_.write("blocked", "");
  auto blocked = write_file(scratch_.path() / "blocked" / "control", document);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "expanded metadata create dir " + (scratch_.path() / "blocked" / "control").string() + ": Not a directory");

  if (::geteuid() != 0) {  // permissions do not bind the superuser
    // With read and execute but no write permission, the old file stays reachable while no new
    // entry can be made, so the save already fails at creating its temporary file.
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = write_file(dir(), document);
    // Restored before the assertions: a failed ASSERT leaves the test at once, and a directory
    // without write permission would keep its entries from being removed.
    fs::permissions(dir(), fs::perms::owner_all);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("expanded metadata create " + tmp)) << refused.error().message;
    EXPECT_EQ(bytes(target()), old);
  }
}

}  // namespace
}  // namespace corv::expanded_metadata
