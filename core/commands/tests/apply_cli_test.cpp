// The Dataset update end to end through `corvantiline-core --session`: a reviewed apply of generated
// logs and a real export with its progress lines, what the records database and the receipt then
// hold, a reopen that verifies them, removal of an excluded file's rows, and the refusals that leave
// the project as it was.

#include <algorithm>
#include <fstream>

#include "core/commands/tests/apply_cli_fixture.h"

namespace corv::apply_cli {
namespace {

// The phases of the messages in order, a phase repeated by consecutive messages listed once.
std::vector<std::string> phase_runs(const std::vector<Value>& progress) {
  std::vector<std::string> runs;
  for (const auto& message : progress) {
    const auto phase = message["phase"].get<std::string>();
    // Only the previous entry is compared, so a phase that comes back later is listed again:
    // finalizing_records, building_aggregates, finalizing_records stays three entries, while two
    // finalizing_records messages in a row become one.
    if (runs.empty() || runs.back() != phase) runs.push_back(phase);
  }
  return runs;
}

// The texts in the order they were written, repeats kept. A message whose "message" is not a
// string is skipped, so the result can be shorter than `progress` and its indexes do not line up
// with it.
std::vector<std::string> messages_of(const std::vector<Value>& progress) {
  std::vector<std::string> texts;
  for (const auto& message : progress) {
    if (message["message"].is_string()) texts.push_back(message["message"].get<std::string>());
  }
  return texts;
}

TEST_F(ApplyCliTest, AReviewedApplyStreamsItsPhasesAndPublishesExactlyTheIncludedRows) {
  const std::string id = scan_and_include(generated_keys());
  // All three requests share one session, so the two status answers show what the session holds
  // right after its own apply, without a reopen. in_project drops the answer to project_open,
  // which leaves the apply at index 0.
  const auto replies = in_project({apply_request(Value{{"files_review_id", id}}), request("load_status"),
                                   request("project_status")});
  const Reply& applied = replies.at(0);
  const Value& answer = applied.ok();
  // A fatal check, because the rest of the test reads the database and the receipt that only an
  // applied update publishes.
  ASSERT_EQ(answer["kind"], "applied") << applied.line.dump();
  EXPECT_EQ(answer["warning"], Value());
  EXPECT_EQ(answer["projection"]["apply_affordance"]["primary_action"], "none");

  // The whole sequence must match, so an added, lost or reordered phase fails here.
  // finalizing_records is expected twice because building_aggregates runs between its two
  // stretches.
  EXPECT_EQ(phase_runs(applied.progress),
            (std::vector<std::string>{"validating_review", "checking_files", "preparing_dataset", "ingesting_records",
                                      "finalizing_records", "building_aggregates", "finalizing_records",
                                      "publishing_dataset", "opening_dataset", "complete"}));
  const auto texts = messages_of(applied.progress);
  const std::vector<std::string> landmarks = {
      "Loading and validating persisted Dataset state", "Validating reviewed Dataset changes",
      "Preparing the Dataset update plan", "Checking reviewed source files",
      "Waiting for active Dataset queries to stop", "Creating a new working records database",
      "Recording ingest diagnostics", "Validating parsed source fingerprints",
      "Building hourly and daily detection summaries", "Validating records provenance and checkpointing",
      "Preparing atomic Dataset publication", "Installing the verified Dataset", "Verifying the installed Dataset",
      "Dataset commit recorded; validating before cleanup", "Opening and validating the updated Dataset",
      "Dataset validated; cleaning up publication artifacts", "Refreshing the updated project session",
      "Dataset update complete"};
  // Each search starts at the previous hit, so the landmarks must appear in this order while other
  // messages may stand between them. A landmark that occurs only earlier in the stream counts as
  // missing.
  auto at = texts.begin();
  for (const auto& landmark : landmarks) {
    at = std::find(at, texts.end(), landmark);
    ASSERT_NE(at, texts.end()) << "missing or out of order: " << landmark;
  }
  for (const auto& message : applied.progress) {
    EXPECT_EQ(message["operation"], "project_sync_apply");
    const auto phase = message["phase"].get<std::string>();
    // Only these two phases report progress in files; the others must carry the unit "none".
    const bool counted = phase == "checking_files" || phase == "ingesting_records";
    EXPECT_EQ(message["unit"], counted ? "files" : "none") << message.dump();
  }

  // The database holds exactly the rows of the included files, per record type.
  std::uint64_t total = 0;
  // Reads the database file directly from the test process; the driver's session has already
  // exited, so this sees what was left on disk and not what the driver reports.
  const auto rows = database_rows();
  ASSERT_EQ(rows.size(), generated_.size());
  for (const auto& log : generated_) {
    SCOPED_TRACE(log.file_name);
    // Whole maps are compared, so rows in a table the log never wrote fail just as missing rows
    // do. The entry "_project_file.record_count" is part of the map and must equal the sum of the
    // table counts.
    EXPECT_EQ(rows.at(key_of(log)), expected_rows(log));
    // The sum comes from the generator's reports, which makes it an independent figure for the
    // receipt summary, load_status and the reopened session below.
    total += log.loaded_rows;
  }
  // The receipt agrees with `_project_file`, and the session reports the new build.
  const Value state = control_json("project-state.json");
  const auto results = receipt_results();
  for (const auto& log : generated_) {
    const Value& result = results.at(key_of(log));
    EXPECT_EQ(result["status"], "loaded");
    EXPECT_EQ(result["record_count"], log.loaded_rows);
    EXPECT_EQ(result["record_count"], rows.at(key_of(log)).at("_project_file.record_count"));
  }
  EXPECT_EQ(state["dataset"]["records_build_report"]["summary"],
            (Value{{"attempted_file_count", 3}, {"failed_file_count", 0}, {"loaded_file_count", 3}, {"record_count", total}}));
  // The id is taken from the state file on disk, and the apply's answer, load_status,
  // project_status and the later reopen must all name that same build.
  const std::string build_id = state["dataset"]["records_build_id"].get<std::string>();
  EXPECT_TRUE(build_id.starts_with("records-build-"));
  EXPECT_EQ(answer["status"]["records_build_id"], build_id);
  const Value& load = replies.at(1).ok();
  EXPECT_EQ(load["record_count"], total);
  EXPECT_EQ(load["file_count"], 3);
  EXPECT_EQ(load["records_build_id"], build_id);
  EXPECT_EQ(load["sync_status"], "current");
  EXPECT_EQ(replies.at(2).ok()["records_build_id"], build_id);
  EXPECT_EQ(replies.at(2).ok()["accepted_project_revision"], state["accepted_project_revision"]);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // A new session opens the project by verifying the database against the receipt.
  const auto reopened = in_project({request("load_status")});
  EXPECT_EQ(reopened.at(0).ok()["records_db_state"], "ready");
  EXPECT_EQ(reopened.at(0).ok()["record_count"], total);
  EXPECT_EQ(reopened.at(0).ok()["records_build_id"], build_id);
}

TEST_F(ApplyCliTest, RealExportsLoadBesideGeneratedLogsAndTheOlderFormatCannotEnter) {
  const std::vector<std::string> real = {"VR2AR-69_555438.csv", "VR2AR-69_555438-long.csv"};
  // These go into the project root and not into "logs", so their keys are the bare file names.
  for (const auto& name : real) fs::copy_file(testing::real_fixtures_dir() / name, project_ / name);
  const std::string older = "VR2W_109924_20110718_1-vue-export.csv";
  fs::copy_file(testing::real_fixtures_dir() / older, project_ / older);
  // The rescan has to come first: no session has scanned this folder yet, and the inclusion names
  // a file that was only just copied in. The refusal is the second answer.
  const auto refused = in_project({rescan_request(), set_included_request({older}, true)});
  EXPECT_EQ(refused.at(1).ok()["kind"], "blocked") << refused.at(1).line.dump();
  EXPECT_EQ(refused.at(1).ok()["code"], "non_toggleable_accepted_file");

  auto keys = generated_keys();
  keys.insert(keys.end(), real.begin(), real.end());
  const Reply applied = apply(scan_and_include(keys));
  ASSERT_EQ(applied.ok()["kind"], "applied") << applied.line.dump();

  // The real exports hold only record types the database does not load (TEMP, DEPTH, ATTITUDE,
  // CLOCK_REF, DATA_SOURCE_FILE): they load with no rows, and their receipt counts none either.
  const auto rows = database_rows();
  const auto results = receipt_results();
  // Three generated logs plus two real exports; the refused older file adds no entry.
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& name : real) {
    SCOPED_TRACE(name);
    // database_rows adds a table entry only where the join finds rows, so a file without any keeps
    // just its `_project_file` count. That entry is what shows the file was loaded at all.
    EXPECT_EQ(rows.at(name), (TableCounts{{"_project_file.record_count", 0}}));
    EXPECT_EQ(results.at(name)["status"], "loaded");
    EXPECT_EQ(results.at(name)["record_count"], 0);
    EXPECT_EQ(results.at(name)["record_identity"]["content_fingerprint"]["algorithm"], "sha256");
  }
  EXPECT_FALSE(results.contains(older));
  std::uint64_t total = 0;
  for (const auto& log : generated_) {
    EXPECT_EQ(rows.at(key_of(log)), expected_rows(log));
    total += log.loaded_rows;
  }
  EXPECT_EQ(in_project({request("load_status")}).at(0).ok()["record_count"], total);
}

TEST_F(ApplyCliTest, ExcludingAFileAndApplyingAgainRemovesExactlyItsRows) {
  ASSERT_EQ(apply(scan_and_include(generated_keys())).ok()["kind"], "applied");
  const auto before = database_rows();

  // This only stages the exclusion; the rows stay until the apply. The apply must carry the review
  // id from this answer, since the id from the first inclusion belongs to an earlier review.
  const auto staged = in_project({set_included_request({key_of(generated_[1])}, false)});
  const Reply applied = apply(staged.at(0).ok()["projection"]["files_review_id"].get<std::string>());
  ASSERT_EQ(applied.ok()["kind"], "applied") << applied.line.dump();

  // Built from the counts read before the exclusion, so the comparison also shows that the two
  // remaining files kept their counts in every table.
  auto expected = before;
  expected.erase(key_of(generated_[1]));
  EXPECT_EQ(database_rows(), expected);
  const auto results = receipt_results();
  EXPECT_EQ(results.size(), 2u);
  EXPECT_FALSE(results.contains(key_of(generated_[1])));
  const Value registry = control_json("project-state.json")["registry"]["accepted_files"];
  // The excluded file leaves the receipt but stays registered with "included" false. The search
  // compares whole objects, so an entry with any further key would not match.
  EXPECT_NE(std::ranges::find(registry, Value{{"included", false}, {"path", key_of(generated_[1])}}), registry.end());
  EXPECT_EQ(in_project({request("load_status")}).at(0).ok()["record_count"],
            generated_[0].loaded_rows + generated_[2].loaded_rows);
}

// A records database that went missing is rebuilt from the accepted files in repair mode.
TEST_F(ApplyCliTest, ARepairApplyRebuildsAMissingDatabase) {
  ASSERT_EQ(apply(scan_and_include(generated_keys())).ok()["kind"], "applied");
  const auto before = database_rows();
  // Only the database goes; project-state.json with its receipt stays and is what the repair works
  // from.
  fs::remove(control() / "records.duckdb");

  const auto listed = in_project({request("files_list"), request("project_status")}, {}, "repair");
  EXPECT_EQ(listed.at(1).ok()["records_db_state"], "recovery_required");
  const Value& review = listed.at(0).ok()["projection"];
  EXPECT_EQ(review["apply_affordance"]["primary_action"], "rebuild_dataset");

  // A second repair session applies the id listed by the first one, so the review has to come out
  // the same across sessions.
  const auto replies = in_project({apply_request(Value{{"files_review_id", review["files_review_id"]}}),
                                   request("load_status")},
                                  {}, "repair");
  EXPECT_EQ(replies.at(0).ok()["kind"], "applied") << replies.at(0).line.dump();
  EXPECT_EQ(replies.at(0).ok()["status"]["records_db_state"], "ready");
  // The receipt itself is usable, so the reviewed evidence is trusted and checked, not read again.
  const auto texts = messages_of(replies.at(0).progress);
  EXPECT_NE(std::ranges::find(texts, "Checking reviewed source files"), texts.end());
  EXPECT_EQ(std::ranges::find(texts, "Reading and inspecting files for Dataset repair"), texts.end());
  EXPECT_EQ(replies.at(1).ok()["records_db_state"], "ready");
  // The rebuild must give the same counts per file and table as before the loss, and the next line
  // checks that the project opens in normal mode again.
  EXPECT_EQ(database_rows(), before);
  EXPECT_EQ(in_project({request("load_status")}).at(0).ok()["records_db_state"], "ready");
}

// "costarring.csv" and "liquid.csv" share one project-file id (FNV-1a 32); each keeps its own rows.
TEST_F(ApplyCliTest, FilesWhoseIdsCollideLoadAndLeaveSeparately) {
  // Clears the fixture's logs so that the two colliding names are the only files in the project.
  for (const auto& log : generated_) fs::remove(log.path);
  const std::vector<std::string> names = {"costarring.csv", "liquid.csv"};
  std::vector<synth::LogReport> logs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    logs.push_back(generate(i));
    // After the rename the report's path and file name no longer hold. Only its record counts are
    // used from here on, and the keys come from `names`.
    fs::rename(logs.back().path, project_ / names[i]);
  }
  ASSERT_EQ(apply(scan_and_include(names)).ok()["kind"], "applied");
  auto rows = database_rows();
  ASSERT_EQ(rows.size(), 2u);
  // database_rows joins on the project file id, so a shared id would credit every row to both
  // paths: with 150 rows each in one table, both would show 300.
  EXPECT_EQ(rows.at("costarring.csv"), expected_rows(logs[0]));
  EXPECT_EQ(rows.at("liquid.csv"), expected_rows(logs[1]));

  const auto staged = in_project({set_included_request({"costarring.csv"}, false)});
  ASSERT_EQ(apply(staged.at(0).ok()["projection"]["files_review_id"].get<std::string>()).ok()["kind"], "applied");
  rows = database_rows();
  // Removing one of the pair must leave the other's counts whole; a delete that went by the shared
  // hash alone would take both.
  EXPECT_EQ(rows, (std::map<std::string, TableCounts>{{"liquid.csv", expected_rows(logs[1])}}));
}

TEST_F(ApplyCliTest, StaleReviewsChangedFilesAndUnconfirmedCleanupAreRefusedAndChangeNothing) {
  ASSERT_EQ(apply(scan_and_include(generated_keys())).ok()["kind"], "applied");
  const std::string a = key_of(generated_[0]);
  const std::string b = key_of(generated_[1]);
  std::string id = in_project({set_included_request({b}, false)}).at(0).ok()["projection"]["files_review_id"];

  // Taken after the exclusion is staged, so the comparisons below cover the refused applies and
  // not the staging.
  auto unchanged = testing::snapshot(control());
  std::string off_by_one = id;
  // Swaps the last character for one that surely differs, '0' becoming '1' and anything else '0',
  // so the id keeps its length and is wrong only in value.
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  const Reply stale = apply(off_by_one);
  EXPECT_EQ(stale.ok()["kind"], "stale_files_state");
  EXPECT_EQ(stale.ok()["code"], "stale_files_review_id");
  EXPECT_EQ(stale.ok()["projection"]["files_review_id"], id);
  // The refusal comes before the first progress message, unlike an accepted apply, which streams
  // its phases.
  EXPECT_TRUE(stale.progress.empty());
  EXPECT_EQ(testing::snapshot(control()), unchanged);

  // A file that changed after the review is found by the source check before anything is built.
  std::ofstream(project_ / a, std::ios::app) << "\n";
  const Reply changed = apply(id);
  EXPECT_EQ(changed.ok()["kind"], "stale_files_state") << changed.line.dump();
  EXPECT_EQ(changed.ok()["code"], "stale_file_observation");
  EXPECT_EQ(changed.ok()["message"],
            "stale_file_observation: included project file " + a +
                " changed after the reviewed scan evidence; scan files again before updating Dataset records at " +
                (project_ / a).string());
  EXPECT_EQ(testing::snapshot(control()), unchanged);

  // An excluded file that vanished is cleaned up only with a confirmation of exactly that path.
  fs::remove(project_ / b);
  // The rescan does two things: it notices the vanished file, and it takes the appended newline
  // into the reviewed evidence, without which the final apply would be refused again. It also
  // makes the old review id obsolete, hence the new one.
  const auto rescanned = in_project({rescan_request()});
  id = rescanned.at(0).ok()["projection"]["files_review_id"].get<std::string>();
  EXPECT_EQ(rescanned.at(0).ok()["projection"]["cleanup_paths"], Value::array({b}));
  // The baseline moves past the rescan, so the comparison below covers just the two cleanup
  // refusals.
  unchanged = testing::snapshot(control());
  const Reply unconfirmed = apply(id);
  EXPECT_EQ(unconfirmed.ok()["kind"], "confirmation_required");
  EXPECT_EQ(unconfirmed.ok()["code"], "missing_cleanup_confirmation_required");
  EXPECT_EQ(unconfirmed.ok()["cleanup_paths"], Value::array({b}));
  EXPECT_FALSE(unconfirmed.ok().contains("message"));
  // Names one path, as many as needed, but the wrong one. The kind is the same as for a stale
  // review, so the code is what tells the two apart.
  const Reply wrong_set = apply(id, Value{{"cleanup_paths", Value::array({a})}});
  EXPECT_EQ(wrong_set.ok()["kind"], "stale_files_state");
  EXPECT_EQ(wrong_set.ok()["code"], "stale_cleanup_confirmation");
  EXPECT_EQ(testing::snapshot(control()), unchanged);

  // Confirms with the id handed out by the first refusal instead of a list of paths. The review id
  // is unchanged, and the refused attempt in between has not used up the confirmation.
  const Reply confirmed = apply(id, Value{{"cleanup_confirmation_id", unconfirmed.ok()["cleanup_confirmation_id"]}});
  ASSERT_EQ(confirmed.ok()["kind"], "applied") << confirmed.line.dump();
  const Value registry = control_json("project-state.json")["registry"]["accepted_files"];
  // Down from three: cleaning up a vanished file drops its registry entry, whereas excluding a
  // file that still exists keeps the entry with "included" false.
  EXPECT_EQ(registry.size(), 2u);
  const auto rows = database_rows();
  EXPECT_FALSE(rows.contains(b));
  EXPECT_TRUE(rows.contains(a));
}

}  // namespace
}  // namespace corv::apply_cli
