/*
 * Exercises the strict JSON reader and the atomic writer of control documents against real files
 * in a scratch directory. Write tests look at both the target and the temporary beside it, because
 * a write that stops early may leave something at either. Read tests store a text, read it back
 * and compare the error's code, message and path. The last group forks a child that dies inside a
 * write, through a step hook or SIGKILL, and the parent then judges what is left on disk. Those
 * tests choose the step to die at before the fork, since the child works on a copy of the parent's
 * memory.
 */
#include "core/project_control/project_json.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/json/parse.h"
#include "core/project_control/atomic_write_testing.h"
#include "core/project_control/tests/store_test_support.h"

namespace corv::project_json {
namespace {

namespace fs = std::filesystem;
using store_testing::read_text;
using store_testing::snapshot;
using store_testing::write_text;

class ProjectJsonTest : public store_testing::ScratchDir {
 protected:
  fs::path doc() const { return root_ / "control" / "doc.json"; }

  // Each call overwrites the text of the call before, so a whole table of cases can run on one
  // path.
  std::expected<json::Value, JsonFileError> read_with(const std::string& text) {
    write_text(doc(), text);
    return read_object_strict(doc());
  }
};

json::Value parsed(const std::string& text) { return json::parse(text).value(); }

TEST_F(ProjectJsonTest, AtomicWriteCreatesTheDirectoryAndLeavesOnlyTheDocument) {
  ASSERT_TRUE(write_text_atomic(doc(), "{\n  \"a\": 1\n}").has_value());
  // Comparing the whole directory, not just the document, is what shows that the temporary was
  // renamed away: a leftover would be a second entry in the map.
  EXPECT_EQ(snapshot(root_ / "control"), (std::map<std::string, std::string>{{"doc.json", "{\n  \"a\": 1\n}"}}));

  // The input has b before a and y before x. The expected text has its keys sorted at both levels,
  // a two-space indent, empty containers kept on one line and no final newline.
  ASSERT_TRUE(write_value_atomic(doc(), parsed(R"({"b":{"y":[],"x":{}},"a":true})")).has_value());
  EXPECT_EQ(read_text(doc()), "{\n  \"a\": true,\n  \"b\": {\n    \"x\": {},\n    \"y\": []\n  }\n}");
}

TEST_F(ProjectJsonTest, FailedReplaceKeepsTheCompleteTemporaryAndTheOldTarget) {
  // This turns doc.json itself into a directory with something in it, so renaming a regular file
  // onto it fails after the temporary has been written in full.
  fs::create_directories(doc() / "occupied");  // the target cannot be replaced
  auto written = write_text_atomic(doc(), "{\"new\": true}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), "io_error");
  // Only the part up to the last colon is compared, as the reason that follows it depends on the
  // system.
  EXPECT_TRUE(written.error().message().starts_with("failed to replace " + doc().string() + " with " +
                                                    temporary_path(doc()).string() + ": "))
      << written.error().message();
  EXPECT_EQ(read_text(temporary_path(doc())), "{\"new\": true}");
  EXPECT_TRUE(fs::is_directory(doc() / "occupied"));
}

TEST_F(ProjectJsonTest, TemporaryNameFallsBackForMissingOrUndecodableNames) {
  EXPECT_EQ(temporary_path(root_ / "project-state.json"), root_ / ".tmp-project-state.json");
  // A path that ends in a separator has an empty file name, and the byte 0xff never occurs in
  // valid UTF-8. Neither gives a usable name, so both get the fixed one in the same directory.
  EXPECT_EQ(temporary_path(root_ / "dir" / ""), root_ / "dir" / ".tmp-control.json");
  EXPECT_EQ(temporary_path(root_ / "\xff.json"), root_ / ".tmp-control.json");
}

TEST_F(ProjectJsonTest, WriteRefusesToFollowALinkPlantedAtTheTemporaryName) {
  write_text(root_ / "elsewhere", "precious");
  fs::create_directories(root_ / "control");
  // The temporary's name can be predicted, so something may already stand there. Opening it
  // through the link would overwrite the file called elsewhere; the write has to fail and leave
  // both that file and the target path as they were.
  fs::create_symlink(root_ / "elsewhere", temporary_path(doc()));
  EXPECT_FALSE(write_text_atomic(doc(), "{}").has_value());
  EXPECT_EQ(read_text(root_ / "elsewhere"), "precious");
  EXPECT_FALSE(fs::exists(doc()));
}

TEST_F(ProjectJsonTest, StrictReaderRefusesWhatItCannotTrust) {
  struct Case {
    std::string text;
    std::string code;     // empty: reads
    std::string message;  // prefix of the message
  };
  // Together with the object around them, these 128 arrays make 129 nested levels. The text is
  // balanced, so depth alone is the reason to refuse it.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // Text that is not JSON gives malformed_json, while readable JSON of the wrong form gives
  // invalid_json_shape. Columns count from 1: the stray x is the tenth byte of its line. A
  // repeated key is refused even when both values are equal. In the last case b comes first in the
  // text but the error names /a/1, so nulls are searched in key order, not text order.
  const std::vector<Case> cases = {
      {"{}", "", ""},
      {"{\"a\": 1}\n \t\r\n", "", ""},
      {"", "malformed_json", "EOF while parsing a value"},
      {"{\"a\": 1} x", "malformed_json", "trailing characters at line 1 column 10"},
      {"{\"a\": }", "malformed_json", "expected value"},
      {"{\"a\": " + deep + "}", "malformed_json", "recursion limit exceeded"},
      {"{\"a\": 1,\n \"a\": 2}", "invalid_json_shape", "duplicate object key \"a\" at line 2"},
      {"{\"outer\": {\"k\": 1, \"k\": 1}}", "invalid_json_shape", "duplicate object key \"k\""},
      {"{\"q\\\"\": 1, \"q\\\"\": 1}", "invalid_json_shape", "duplicate object key \"q\\\"\""},
      {"[]", "invalid_json_shape", "project JSON root must be an object"},
      {"42", "invalid_json_shape", "project JSON root must be an object"},
      {"\"text\"", "invalid_json_shape", "project JSON root must be an object"},
      {"{\"b\": null, \"a\": [1, null]}", "invalid_json_shape", "explicit null is not valid at /a/1"},
  };
  for (const auto& c : cases) {
    auto value = read_with(c.text);
    if (c.code.empty()) {
      // The streamed error() is evaluated only when the check fails, so a successful result is not
      // asked for an error it does not hold.
      EXPECT_TRUE(value.has_value()) << c.text << ": " << value.error().to_string();
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().code(), c.code) << c.text;
    EXPECT_TRUE(value.error().message().starts_with(c.message)) << c.text << " -> " << value.error().message();
    EXPECT_EQ(value.error().path(), doc());
  }
}

TEST_F(ProjectJsonTest, NullsAreAllowedOnlyAtTheFactsOfAnInspectionResult) {
  struct Case {
    std::string text;
    std::string refused_at;  // empty: allowed
  };
  // A null passes only at a known fact inside an inspection result, which includes facts nested in
  // fathom_csv. The inspection_result and fathom_csv objects themselves may not be null. Reported
  // locations print keys unescaped, so the key "x/inspection_result/receiver_serial" looks just
  // like three nested members; the check therefore has to follow the real nesting and not the
  // printed location.
  const std::vector<Case> cases = {
      {R"({"file_observations_by_path": {"logs/a.csv": {"inspection_result": {"receiver_serial": null}}}})", ""},
      {R"({"dataset": {"accepted_scan_evidence_by_path": {"a.csv": {"inspection_result":
          {"offload_ppm_count": null, "fathom_csv": {"producer": null}}}}}})",
       ""},
      {R"({"file_observations_by_path": {"logs/a.csv": {"content_fingerprint": null}}})",
       "/file_observations_by_path/logs/a.csv/content_fingerprint"},
      {R"({"latest_completed_full_scan": null})", "/latest_completed_full_scan"},
      {R"({"file_observations_by_path": {"a.csv": {"inspection_result": null}}})",
       "/file_observations_by_path/a.csv/inspection_result"},
      {R"({"file_observations_by_path": {"a.csv": {"inspection_result": {"fathom_csv": null}}}})",
       "/file_observations_by_path/a.csv/inspection_result/fathom_csv"},
      {R"({"x": {"inspection_result": {"not_a_fact": null}}})", "/x/inspection_result/not_a_fact"},
      {R"({"x": {"inspection_result": [null]}})", "/x/inspection_result/0"},
      // Project paths are keys, not structure: a folder or file named like a member changes nothing.
      {R"({"file_observations_by_path": {"inspection_result/a.csv": {"inspection_result":
          {"receiver_serial": null}}}})",
       ""},
      {R"({"file_observations_by_path": {"inspection_result": {"inspection_result": {"source_uuid": null}}}})", ""},
      {R"({"file_observations_by_path": {"x/inspection_result/receiver_serial": null}})",
       "/file_observations_by_path/x/inspection_result/receiver_serial"},
  };
  for (const auto& c : cases) {
    auto checked = reject_explicit_nulls(parsed(c.text), doc());
    if (c.refused_at.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.text << ": " << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.text;
    EXPECT_EQ(checked.error().to_string(), "invalid_json_shape: explicit null is not valid at " + c.refused_at);
  }
}

TEST_F(ProjectJsonTest, ReaderRefusesMissingFilesLinksAndSpecialFilesWithoutTouchingThem) {
  auto missing = read_object_strict(doc());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing_required_file: missing " + doc().string());
  EXPECT_EQ(missing.error().path(), doc());

  write_text(root_ / "elsewhere.json", "{}");
  fs::create_directories(root_ / "control");
  // The link points to a valid document, so being a link is the only ground for refusing it.
  fs::create_symlink(root_ / "elsewhere.json", doc());
  auto linked = read_object_strict(doc());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().to_string(),
            "I/O error: " + doc().string() + " is not a regular file (symbolic links are not followed)");

  fs::remove(doc());
  ASSERT_EQ(::mkfifo(doc().c_str(), 0600), 0);  // would block a plain open for reading
  EXPECT_EQ(read_object_strict(doc()).error().form(), JsonFileError::Form::io);
  fs::remove(doc());
  fs::create_directory(doc());
  EXPECT_EQ(read_object_strict(doc()).error().form(), JsonFileError::Form::io);
  // Removing doc() above deleted the link and not the file behind it, which must still hold its
  // text.
  EXPECT_EQ(read_text(root_ / "elsewhere.json"), "{}");
}

TEST_F(ProjectJsonTest, TypedReaderReportsTheDecoderText) {
  write_text(doc(), R"({"schema_version": 1, "file_observations_by_path": {}, "extra": 1})");
  auto cache = read_scan_cache(doc());
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().to_string(),
            "invalid_json_shape: unknown field `extra`, expected one of `schema_version`, "
            "`file_observations_by_path`, `latest_completed_full_scan`");
}

// ---- Interrupted writers ----

const std::string kOld = "{\n  \"version\": \"old\"\n}";
const std::string kNew = "{\n  \"version\": \"new\"\n}";

// Read by exit_at_step in the child. It must be set before the fork, as the child sees the value
// the parent had at that moment.
testing::WriteStep crash_step;
// _exit skips exit handlers and buffered output, so the child neither cleans up nor prints the
// parent's pending test output again. Status 0 means the chosen step was reached.
void exit_at_step(testing::WriteStep step, const fs::path&) {
  if (step == crash_step) {
    ::_exit(0);
  }
}
void tear_temporary_and_exit(testing::WriteStep step, const fs::path& temporary) {
  // At this step the target still holds the old text. Cutting kNew to 7 bytes leaves the opening
  // brace, the line break, two spaces and the start of the key up to "ve".
  if (step == testing::WriteStep::temporary_synced) {
    fs::resize_file(temporary, 7);  // as if the process died halfway through writing it
    ::_exit(0);
  }
}

// Writes kNew over kOld in a child that dies inside the write at the point `hook` chooses.
void write_in_dying_child(const fs::path& target, testing::WriteStepHook hook) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Installed in the child only, so later writes in the parent run to their end.
    testing::set_write_step_hook(hook);
    (void)write_text_atomic(target, kNew);
    ::_exit(1);  // the hook did not fire
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer did not die at the injected point";
}

TEST_F(ProjectJsonTest, WriterDyingBeforeTheRenameLeavesTheOldDocument) {
  ASSERT_TRUE(write_text_atomic(doc(), kOld).has_value());
  crash_step = testing::WriteStep::temporary_synced;
  write_in_dying_child(doc(), exit_at_step);
  EXPECT_EQ(read_object_strict(doc()).value(), parsed(kOld));
  // The step comes after the sync, so the temporary already holds the whole new text; only the
  // rename is missing.
  EXPECT_EQ(read_text(temporary_path(doc())), kNew);

  // The next write reuses the leftover temporary.
  ASSERT_TRUE(write_text_atomic(doc(), kNew).has_value());
  EXPECT_EQ(snapshot(root_ / "control"), (std::map<std::string, std::string>{{"doc.json", kNew}}));
}

TEST_F(ProjectJsonTest, WriterDyingAfterTheRenameLeavesTheNewDocument) {
  ASSERT_TRUE(write_text_atomic(doc(), kOld).has_value());
  crash_step = testing::WriteStep::target_replaced;
  write_in_dying_child(doc(), exit_at_step);
  EXPECT_EQ(snapshot(root_ / "control"), (std::map<std::string, std::string>{{"doc.json", kNew}}));
}

TEST_F(ProjectJsonTest, TornTemporaryNeverReachesReaders) {
  ASSERT_TRUE(write_text_atomic(doc(), kOld).has_value());
  write_in_dying_child(doc(), tear_temporary_and_exit);
  EXPECT_EQ(read_text(doc()), kOld);
  EXPECT_EQ(read_text(temporary_path(doc())).size(), 7u);
  // The torn 7 bytes are still there when this write starts. Reading back exactly kNew shows that
  // none of them got into the new document.
  ASSERT_TRUE(write_text_atomic(doc(), kNew).has_value());
  EXPECT_EQ(read_text(doc()), kNew);
}

TEST_F(ProjectJsonTest, KilledWriterLeavesAWholeOldOrNewDocument) {
  // Large documents widen the window in which the writer can die mid-write.
  const auto document = [](char fill) {
    return "{\n  \"fill\": \"" + std::string(1 << 20, fill) + "\"\n}";
  };
  const std::string first = document('a');
  const std::string second = document('b');
  ASSERT_TRUE(write_text_atomic(doc(), first).has_value());
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no end of its own and stops only when the parent kills the child. It starts
      // with the second document because the target already holds the first.
      for (int i = 0;; ++i) {
        (void)write_text_atomic(doc(), i % 2 == 0 ? second : first);
      }
    }
    // The pauses run through 0.5, 2.5, 4.5, 6.5, 8.5 and 10.5 ms, each used twice in the 12
    // rounds, so the kill lands at different points of a write. Round 4, for example, waits 4 * 2
    // ms + 0.5 ms = 8.5 ms.
    const timespec pause{0, (round % 6) * 2'000'000L + 500'000L};
    ::nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string seen = read_text(doc());
    // The documents differ in every fill character, so a cut or mixed text equals neither.
    // Whatever temporary one killed child leaves is what the next round's child starts from.
    EXPECT_TRUE(seen == first || seen == second) << "round " << round << ": a torn document of " << seen.size()
                                                 << " bytes";
    ASSERT_TRUE(read_object_strict(doc()).has_value());
  }
}

}  // namespace
}  // namespace corv::project_json
