/*
 * Checks the plain records around a session without building any services: how failures are sorted
 * into kinds and codes, how answers look as JSON and how open arguments are read. Several tests
 * run a table of inputs against expected results, while the JSON tests compare compact strings, so
 * a renamed or missing field fails them. A file error is followed in two steps, first into a
 * ProjectControlError, then from that into a failure reason and a command error.
 */
#include <gtest/gtest.h>

#include "core/backend_session/backend_services.h"
#include "core/json/write.h"

namespace corv::backend_session {
namespace {

namespace fs = std::filesystem;
using project_json::JsonFileError;
using Code = ProjectControlFailureCode;
using Kind = ProjectControlError::Kind;

// Goes through the value tree, so keys come out in ascending order whatever order the record
// writes them in. A failed conversion comes back as text too, so one EXPECT_EQ can check either
// outcome.
template <class T>
std::string answer(const T& value) {
  auto tree = json::to_value(value);
  return tree ? json::compact(*tree) : "error: " + tree.error().message;
}

TEST(RecoveryReasons, CodeIsTheLowerSnakeCasePrefix) {
  struct Case {
    const char* message;
    const char* code;
  };
  // The code is what stands before the first colon, provided it is made of lower-case letters,
  // digits and underscores: "code9_x: y: z" gives code9_x. A space, a capital letter, an empty
  // prefix or a missing colon makes the caller's fallback the code. No space is needed after the
  // colon.
  const Case cases[] = {
      {"records_build_id_mismatch: expected a, found b", "records_build_id_mismatch"},
      {"missing_records_db:x", "missing_records_db"},
      {"code9_x: y: z", "code9_x"},
      {"no colon at all", "records_recovery_required"},
      {": empty prefix", "records_recovery_required"},
      {"Records_build: upper case", "records_recovery_required"},
      {"two words: inner space", "records_recovery_required"},
      {" leading: blank", "records_recovery_required"},
      {"", "records_recovery_required"},
  };
  for (const auto& c : cases) {
    const auto reason = RecoveryReason::from_message("records_recovery_required", c.message);
    EXPECT_EQ(reason.code, c.code) << c.message;
    // The message is kept whole, prefix included, even when a code was read from it.
    EXPECT_EQ(reason.message, c.message);
  }
}

TEST(RecoveryReasons, RecordsDatabaseFailuresNameTheDatabase) {
  // The code comes in its own field here and is kept because it is a known one; the unknown
  // something_else below becomes records_db_open_failed.
  const auto missing = RecoveryReason::from_records_db_error({"missing_records_db", "records database missing: /p/x"});
  EXPECT_EQ(missing, (RecoveryReason{"missing_records_db", "records database missing: /p/x"}));
  EXPECT_EQ(RecoveryReason::from_records_db_error({"something_else", "boom"}).code, "records_db_open_failed");
  // Adding the path leaves the code alone and rebuilds the message as the code, a sentence naming
  // the database, then the earlier message.
  EXPECT_EQ(RecoveryReason::for_records_db_path(missing, "/p/x"),
            (RecoveryReason{"missing_records_db",
                            "missing_records_db: records database /p/x is missing, corrupt, or cannot be queried: "
                            "records database missing: /p/x"}));
}

TEST(ProjectControlErrors, ProjectFileFailuresMapByForm) {
  EXPECT_EQ(format_coded_error("io_error", "failed", std::nullopt), "io_error: failed");
  EXPECT_EQ(format_coded_error("io_error", "failed", fs::path("/a b")), "io_error: failed at /a b");

  struct Case {
    JsonFileError error;
    Kind kind;
    std::string message;
    // Left at its default for the kinds that have no failure code; the loop below compares it for
    // control_failure alone.
    Code failure_code = Code::internal;
  };
  const fs::path state = "/p/Corvantiline.project/project-state.json";
  // The code alone does not always decide the result. invalid_json_shape becomes
  // project_state_registry_invalid with the project-state path, but project_state_staging_invalid
  // when the message speaks of the staging section or the path lies under a staging folder. io()
  // and json() are given no code and get io_error and malformed_json. A code that does not belong
  // to project files, such as invalid_args, ends as internal rather than as a control failure.
  const Case cases[] = {
      {JsonFileError::io("Permission denied"), Kind::control_failure, "io_error: Permission denied",
       Code::project_state_unreadable},
      {JsonFileError::json("bad"), Kind::control_failure, "malformed_json: bad", Code::project_state_malformed_json},
      {JsonFileError::coded("missing_dataset_receipt", "gone", state), Kind::records_recovery,
       "missing_dataset_receipt: gone at " + state.string()},
      {JsonFileError::coded("writer_busy", "another writer holds the project lock"), Kind::writer_busy,
       "writer_busy: another writer holds the project lock"},
      {JsonFileError::coded("missing_required_file", "missing x"), Kind::control_failure, "missing_required_file: missing x",
       Code::project_state_missing},
      {JsonFileError::coded("malformed_json", "m"), Kind::control_failure, "malformed_json: m",
       Code::project_state_malformed_json},
      {JsonFileError::coded("unsupported_project_schema", "v"), Kind::control_failure, "unsupported_project_schema: v",
       Code::project_state_unsupported_schema},
      {JsonFileError::coded("duplicate_project_file_path", "d"), Kind::control_failure,
       "duplicate_project_file_path: d", Code::project_state_registry_invalid},
      {JsonFileError::coded("invalid_json_shape", "unknown field", state), Kind::control_failure,
       "invalid_json_shape: unknown field at " + state.string(), Code::project_state_registry_invalid},
      {JsonFileError::coded("invalid_json_shape", "project-state staging section is invalid"), Kind::control_failure,
       "invalid_json_shape: project-state staging section is invalid", Code::project_state_staging_invalid},
      {JsonFileError::coded("invalid_json_shape", "x", fs::path("/staging/p")), Kind::control_failure,
       "invalid_json_shape: x at /staging/p", Code::project_state_staging_invalid},
      {JsonFileError::coded("dangling_reference", "r"), Kind::control_failure, "dangling_reference: r",
       Code::project_state_staging_invalid},
      {JsonFileError::coded("incompatible_pre_merge_layout", "legacy"), Kind::control_failure,
       "incompatible_pre_merge_layout: legacy", Code::incompatible_pre_merge_layout},
      {JsonFileError::coded("apply_marker_mixed_sides", "s"), Kind::control_failure, "apply_marker_mixed_sides: s",
       Code::apply_marker_mixed_sides},
      {JsonFileError::coded("unsupported_filesystem", "cannot acquire project lock: x"), Kind::internal,
       "unsupported_filesystem: cannot acquire project lock: x"},
      {JsonFileError::coded("invalid_args", "not from a file"), Kind::internal, "invalid_args: not from a file"},
  };
  for (const auto& c : cases) {
    const auto mapped = ProjectControlError::from_json_file_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind) << c.message;
    EXPECT_EQ(mapped.message, c.message);
    if (c.kind == Kind::control_failure) {
      EXPECT_EQ(mapped.failure_code, c.failure_code) << c.message;
    }
    if (c.kind == Kind::records_recovery) {
      EXPECT_EQ(mapped.code, "missing_dataset_receipt");
    }
  }
}

TEST(ProjectControlErrors, FailureReasonsAndCommandErrors) {
  struct Case {
    ProjectControlError error;
    ProjectControlFailureReason reason;
    commands::CommandError command;
  };
  // The two results phrase the same failure differently. A failure reason holds the full text, so
  // "bad" becomes "invalid args: bad"; the command error keeps the bare "bad", because
  // CommandError::display() adds that prefix itself and would otherwise repeat it. The same goes
  // for internal. Kinds that map to blocked have the same text in both, as blocked is displayed
  // without a prefix.
  const Case cases[] = {
      {{Kind::invalid_args, "bad"}, {Code::invalid_args, "invalid args: bad"}, commands::CommandError::invalid_args("bad")},
      {{Kind::queries_busy, "records_queries_busy: q"}, {Code::blocked, "records_queries_busy: q"},
       commands::CommandError::blocked("records_queries_busy: q")},
      {{Kind::records_recovery, "missing_dataset_receipt: m", "missing_dataset_receipt"},
       {Code::records_recovery_required, "missing_dataset_receipt: m"},
       commands::CommandError::blocked("missing_dataset_receipt: m")},
      {{Kind::control_failure, "io_error: x", {}, Code::project_state_unreadable},
       {Code::project_state_unreadable, "io_error: x"}, commands::CommandError::blocked("io_error: x")},
      {{Kind::internal, "project_close: history save: I/O error: e"},
       {Code::internal, "internal error: project_close: history save: I/O error: e"},
       commands::CommandError::internal("project_close: history save: I/O error: e")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.failure_reason(), c.reason) << c.error.message;
    EXPECT_EQ(c.error.to_command_error(), c.command) << c.error.message;
  }
}

TEST(SessionAnswers, ProjectStatusWritesTheBuildIdOnlyWhenPresent) {
  ProjectStatus closed;
  // An absent build id leaves its key out altogether, while the other absent fields are written as
  // null.
  EXPECT_EQ(answer(closed),
            R"({"accepted_project_revision":null,"data_dir":null,"dataset_queries_enabled":false,"project_path":null,)"
            R"("records_db_path":null,"records_db_recovery_reason":null,"records_db_state":"closed","repair_mode":false})");
  ProjectStatus ready;
  ready.project_path = "/p";
  ready.data_dir = "/p/Corvantiline.project";
  ready.records_db_path = "/p/Corvantiline.project/records.duckdb";
  ready.accepted_project_revision = "project-rev-initial";
  ready.records_build_id = "records-build-initial";
  ready.records_db_state = RecordsDbState::recovery_required;
  ready.records_db_recovery_reason = RecoveryReason{"c", "c: m"};
  ready.repair_mode = true;
  EXPECT_EQ(answer(ready),
            R"({"accepted_project_revision":"project-rev-initial","data_dir":"/p/Corvantiline.project",)"
            R"("dataset_queries_enabled":false,"project_path":"/p","records_build_id":"records-build-initial",)"
            R"("records_db_path":"/p/Corvantiline.project/records.duckdb",)"
            R"("records_db_recovery_reason":{"code":"c","message":"c: m"},"records_db_state":"recovery_required",)"
            R"("repair_mode":true})");
  // The byte 0xff cannot occur in UTF-8, so the conversion fails as a whole and no status is
  // written.
  ready.project_path = fs::path("/p\xff");
  EXPECT_EQ(answer(ready), "error: path contains invalid UTF-8 characters");
}

TEST(SessionAnswers, OpenOutcomesAreTaggedByKind) {
  EXPECT_EQ(answer(ProjectOpenOutcome{ProjectAlreadyOpen{"/p"}}), R"({"kind":"project_already_open","project_path":"/p"})");
  EXPECT_EQ(answer(ProjectOpenOutcome{RecordsRecoveryRequired{"/p", "/p/C", "/p/C/r", {"missing_records_db", "m"}}}),
            R"({"data_dir":"/p/C","kind":"records_recovery_required","project_path":"/p",)"
            R"("reason":{"code":"missing_records_db","message":"m"},"records_db_path":"/p/C/r"})");
  EXPECT_EQ(answer(ProjectOpenOutcome{ProjectControlFailure{"/p", "/p/C", {Code::incompatible_pre_merge_layout, "x"}}}),
            R"({"data_dir":"/p/C","kind":"project_control_failure","project_path":"/p",)"
            R"("reason":{"code":"incompatible_pre_merge_layout","message":"x"}})");
  // 27 is the length of the expected prefix, up to and including the brace that opens the status;
  // the status body is covered by the test above.
  EXPECT_EQ(answer(ProjectOpenOutcome{Opened{}}).substr(0, 27), R"({"kind":"opened","status":{)");
  const auto text = json::compact_json(ProjectOpenOutcome{ProjectAlreadyOpen{"/p"}});
  EXPECT_EQ(*text, R"({"kind":"project_already_open","project_path":"/p"})");  // kind first in text too
}

TEST(SessionAnswers, LoadStatusIsOneFlatObject) {
  LoadStatus load;
  // Just two fields are set, so the rest shows the defaults: loaded is true, and record_count is
  // null until a count is given. The sync fields sit beside the load fields, not under a key of
  // their own.
  load.file_count = 3;
  load.data_revision = 7;
  EXPECT_EQ(answer(load),
            R"({"accepted_project_revision":null,"data_revision":7,"dataset_queries_enabled":false,)"
            R"("dataset_sync_needed":false,"estimated_memory_bytes":0,"file_count":3,"last_scan_at":null,)"
            R"("last_sync_at":null,"loaded":true,"record_count":null,"records_build_id":null,)"
            R"("records_db_recovery_reason":null,"records_db_state":"closed","registry_sync_needed":false,)"
            R"("sync_needed":false,"sync_status":"current"})");
}

TEST(SessionAnswers, SyncFactsFromTheDatasetStatus) {
  project_state::DatasetStatus status;
  status.accepted_project_revision = "r";
  status.records_build_id = "b";
  // Only a sync time is given, so last_scan_at has to stay empty rather than borrow it.
  status.last_sync_time = "2026-01-01T00:00:00Z";
  auto sync = ProjectSyncStatus::from_dataset_status(status);
  EXPECT_EQ(sync.sync_status, SyncStatus::current);
  EXPECT_EQ(sync.records_build_id, "b");
  EXPECT_EQ(sync.last_scan_at, std::nullopt);
  EXPECT_EQ(sync.last_sync_at, "2026-01-01T00:00:00Z");
  // The three flags are, in order, sync needed, dataset sync needed and registry sync needed. This
  // set raises the registry flag beside the overall one and the next raises the dataset flag, so
  // swapped fields would show.
  status.pending = {true, false, true};
  sync = ProjectSyncStatus::from_dataset_status(status);
  EXPECT_TRUE(sync.sync_needed && sync.registry_sync_needed && !sync.dataset_sync_needed);
  EXPECT_EQ(sync.sync_status, SyncStatus::sync_needed);
  status.pending = {true, true, false};
  sync = ProjectSyncStatus::from_dataset_status(status);
  EXPECT_TRUE(sync.sync_needed && sync.dataset_sync_needed && !sync.registry_sync_needed);
}

TEST(SessionArguments, ProjectOpenModes) {
  struct Case {
    json::Value args;
    std::optional<ProjectOpenMode> mode;
  };
  // A missing mode and a null one both decode to nullopt, not to normal. A mode can be a plain
  // string or an object with the mode as its key and null as its value. An array gives the fields
  // by position, and a tail left off counts as missing.
  const Case cases[] = {
      {{{"path", "/p"}}, std::nullopt},
      {{{"path", "/p"}, {"mode", nullptr}}, std::nullopt},
      {{{"path", "/p"}, {"mode", "normal"}}, ProjectOpenMode::normal},
      {{{"path", "/p"}, {"mode", "repair"}}, ProjectOpenMode::repair},
      {{{"path", "/p"}, {"mode", {{"repair", nullptr}}}}, ProjectOpenMode::repair},
      {json::Value::array({"/p"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = json::from_value<ProjectOpenArgs>(c.args);
    ASSERT_TRUE(decoded) << c.args.dump();
    EXPECT_EQ(decoded->path, fs::path("/p"));
    EXPECT_EQ(decoded->mode, c.mode) << c.args.dump();
  }
  // Mode names match by exact case, so "Repair" is refused rather than folded to repair, and the
  // error lists the accepted names.
  auto refused = json::from_value<ProjectOpenArgs>(json::Value{{"path", "/p"}, {"mode", "Repair"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unknown variant `Repair`, expected `normal` or `repair`");
}

}  // namespace
}  // namespace corv::backend_session
