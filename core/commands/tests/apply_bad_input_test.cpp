// The Dataset update with bad input, end to end through `corvantiline-core --session`: a log that
// fails to parse, every included log failing, and a project folder that runs out of space or cannot
// be written during the apply. Each failure leaves the live Dataset exactly as it was.

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "core/commands/tests/apply_cli_fixture.h"

namespace corv::apply_cli {
namespace {

// Puts bytes that are not UTF-8 into a detection row in the middle of a large log, beyond the
// inspection's head and tail windows: the scan accepts the file, the parse refuses it.
void corrupt_middle(const fs::path& path) {
  std::string bytes = testing::read_file(path);
  ASSERT_GT(bytes.size(), 400'000u) << "the log must be larger than both inspection windows";
  const auto row = bytes.find("\nDET,", bytes.size() / 2);
  ASSERT_NE(row, std::string::npos);
  bytes.insert(row + 5, "\xff\xfe");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The live Dataset: the project state and the records database, byte for byte.
std::pair<std::string, std::string> live_dataset(const fs::path& control) {
  return {testing::read_file(control / "project-state.json"), testing::read_file(control / "records.duckdb")};
}

class ApplyBadInputTest : public ApplyCliTest {
 protected:
  // A large generated log in "logs", corrupted in its middle.
  synth::LogReport corrupted_log(std::uint64_t index) {
    auto log = generate(index, 6000);
    corrupt_middle(log.path);
    return log;
  }
};

// A log the parse refuses, put beside the generated ones: its project key and a text its failure holds.
struct BadLog {
  const char* name;
  std::string message;
  // Writes the log into "logs" (the fixture's generator at hand) and answers its key.
  std::string (*write)(ApplyBadInputTest& test, const fs::path& logs);
};

void PrintTo(const BadLog& log, std::ostream* out) { *out << log.name; }

class ALogThatFailsToParse : public ApplyBadInputTest, public ::testing::WithParamInterface<BadLog> {
 public:
  synth::LogReport corrupted(std::uint64_t index) { return corrupted_log(index); }
};

TEST_P(ALogThatFailsToParse, IsThatFilesLoadFailureWhileTheOthersLoad) {
  const std::string bad = GetParam().write(*this, control().parent_path() / "logs");
  auto keys = generated_keys();
  keys.push_back(bad);
  const Reply applied = apply(scan_and_include(keys));
  ASSERT_EQ(applied.ok()["kind"], "applied") << applied.line.dump();

  const auto results = receipt_results();
  const Value& failed = results.at(bad);
  EXPECT_EQ(failed["status"], "load_failed");
  EXPECT_EQ(failed["record_count"], 0);
  ASSERT_EQ(failed["diagnostics"].size(), 1u);
  EXPECT_EQ(failed["diagnostics"][0]["code"], "record_parse_error");
  EXPECT_EQ(failed["diagnostics"][0]["identity"], "load:record_parse_error");
  EXPECT_EQ(failed["diagnostics"][0]["stage"], "load");
  EXPECT_NE(failed["diagnostics"][0]["message"].get<std::string>().find(GetParam().message), std::string::npos)
      << failed["diagnostics"][0]["message"];
  EXPECT_EQ(failed["record_identity"]["content_fingerprint"]["algorithm"], "sha256");

  const auto rows = database_rows();
  EXPECT_FALSE(rows.contains(bad));
  for (const auto& log : generated_) {
    EXPECT_EQ(results.at(key_of(log))["status"], "loaded");
    EXPECT_EQ(rows.at(key_of(log)), expected_rows(log));
  }
  const Value summary = control_json("project-state.json")["dataset"]["records_build_report"]["summary"];
  EXPECT_EQ(summary["attempted_file_count"], 4);
  EXPECT_EQ(summary["failed_file_count"], 1);
  // The Files view offers to retry the failed file.
  EXPECT_EQ(applied.ok()["projection"]["pending_summary"]["dataset_actions"]["pending_retry"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    BadLogs, ALogThatFailsToParse,
    ::testing::Values(
        BadLog{"InvalidBytesInTheMiddle", "invalid encoding",
               [](ApplyBadInputTest& test, const fs::path&) {
                 return "logs/" + static_cast<ALogThatFailsToParse&>(test).corrupted(5).file_name;
               }},
        // A declaration no receiver writes: the parse refuses the file before it holds its columns.
        BadLog{"DeclarationOfTooManyColumns",
               "invalid schema block: record type DET declares 10001 columns, more than the 10000 a declaration "
               "may hold",
               [](ApplyBadInputTest&, const fs::path& logs) {
                 std::string text = "VEMCO DATA LOG,2.0.0,fc,vd\nDET_DESC";
                 for (int i = 0; i < 10'001; ++i) text += ",c" + std::to_string(i);
                 text += "\nDET,1\n";
                 std::ofstream(logs / "wide.csv", std::ios::binary) << text;
                 return std::string("logs/wide.csv");
               }}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApplyBadInputTest, EveryIncludedLogFailingIsRefusedWithTheFilesItAttempted) {
  for (const auto& log : generated_) fs::remove(log.path);
  generated_ = {corrupted_log(3), corrupted_log(4)};
  const std::string id = scan_and_include(generated_keys());
  const auto before = testing::snapshot(control());

  const Reply refused = apply(id);
  const Value& answer = refused.ok();
  EXPECT_EQ(answer["kind"], "records_build_failed") << refused.line.dump();
  EXPECT_EQ(answer["code"], "all_included_files_failed");
  const std::string text = "internal error: all_included_files_failed: no included project file was successfully "
                           "accounted for";
  EXPECT_EQ(answer["message"], text);
  const Value fallback{{"code", "all_included_files_failed"},
                       {"identity", "load:all_included_files_failed"},
                       {"message", text},
                       {"severity", "error"},
                       {"stage", "load"}};
  EXPECT_EQ(answer["diagnostics"], Value::array({fallback}));
  ASSERT_EQ(answer["attempted_files"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answer["attempted_files"][i],
              (Value{{"diagnostics", Value::array({fallback})},
                     {"path", key_of(generated_[i])},
                     {"record_count", 0},
                     {"status", "load_failed"}}));
  }
  EXPECT_EQ(answer["status"]["records_db_state"], "ready");
  EXPECT_EQ(answer["projection"]["files_review_id"], id);
  EXPECT_EQ(testing::snapshot(control()), before);  // nothing published, no working database left
}

// Unmounts its mount point when it goes.
class TmpfsMount {
 public:
  explicit TmpfsMount(fs::path at) : at_(std::move(at)) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool resize(std::uint64_t bytes) const {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }
  std::uint64_t used_bytes() const {
    struct statvfs st {};
    ::statvfs(at_.c_str(), &st);
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A project folder that runs out of space while the apply writes: a size-limited tmpfs where this
// machine lets the test mount one, otherwise a file-size limit on the driver (writes past it fail).
TEST_F(ApplyBadInputTest, RunningOutOfSpaceMidApplyFailsCleanlyAndALaterApplySucceeds) {
  const fs::path logs = root_ / "logs-aside";
  fs::rename(project_ / "logs", logs);
  TmpfsMount tmpfs(project_);
  fs::copy(logs, project_ / "logs");
  const std::string id = scan_and_include(generated_keys());
  const auto before = live_dataset(control());

  std::vector<std::string> limit;
  if (tmpfs.mounted()) {
    ASSERT_TRUE(tmpfs.resize(tmpfs.used_bytes() + 256 * 1024));
  } else {
    ::signal(SIGXFSZ, SIG_IGN);  // inherited by the driver: a write past the limit fails with EFBIG
    limit = {"/usr/bin/prlimit", "--fsize=" + std::to_string(256 * 1024)};
  }
  const Reply failed = in_project({apply_request(Value{{"files_review_id", id}})}, limit).at(0);
  EXPECT_EQ(failed.ok()["kind"], "blocked") << failed.line.dump();
  EXPECT_EQ(failed.ok()["code"], "project_sync_apply_failed");
  EXPECT_EQ(failed.ok()["status"]["records_db_state"], "ready");
  EXPECT_EQ(live_dataset(control()), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  if (tmpfs.mounted()) {
    ASSERT_TRUE(tmpfs.resize(64ull << 20));
  }
  const auto reopened = in_project({request("load_status")});
  EXPECT_EQ(reopened.at(0).ok()["records_db_state"], "ready");
  EXPECT_EQ(reopened.at(0).ok()["record_count"], 0);
  const Reply retried = apply(id);
  EXPECT_EQ(retried.ok()["kind"], "applied") << retried.line.dump();
}

// A control directory that cannot be written: the driver runs as an unprivileged user (root drops
// to "nobody" through setpriv, since root writes regardless of modes).
TEST_F(ApplyBadInputTest, AProjectFolderThatCannotBeWrittenFailsTheApplyCleanly) {
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) ::chown(entry.path().c_str(), 65534, 65534);
    ::chown(root_.c_str(), 65534, 65534);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const std::string id = [&] {
    const auto replies = in_project({rescan_request(), set_included_request(generated_keys(), true)}, prefix);
    return replies.at(1).ok()["projection"]["files_review_id"].get<std::string>();
  }();
  const auto before = live_dataset(control());
  fs::permissions(control(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  const Reply failed = in_project({apply_request(Value{{"files_review_id", id}})}, prefix).at(0);
  EXPECT_EQ(failed.ok()["kind"], "blocked") << failed.line.dump();
  EXPECT_EQ(failed.ok()["code"], "project_sync_apply_failed");
  EXPECT_EQ(live_dataset(control()), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  fs::permissions(control(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  const Reply retried = in_project({apply_request(Value{{"files_review_id", id}})}, prefix).at(0);
  EXPECT_EQ(retried.ok()["kind"], "applied") << retried.line.dump();
}

}  // namespace
}  // namespace corv::apply_cli
