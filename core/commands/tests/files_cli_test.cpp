// The Files commands end to end through `corvantiline-core --session`: Scan files with its progress
// lines over generated logs and the real exports, the Files review that files_list repeats, queued
// inclusion choices and their refusals, changes between scans, and the repair-mode answers.

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/commands/tests/files_cli_fixture.h"

namespace corv::files_cli {
namespace {

// An absent fact turns into JSON null, which lets expect_facts compare present and absent facts in
// the same way.
template <class T>
Value optional_value(const std::optional<T>& fact) {
  return fact ? Value(*fact) : Value();
}

void expect_facts(const Value& inspection, const synth::InspectionFacts& facts) {
  const std::map<std::string, Value> expected = {
      {"source_filename", optional_value(facts.source_filename)},
      {"source_uuid", optional_value(facts.source_uuid)},
      {"source_size_bytes", optional_value(facts.source_size_bytes)},
      {"receiver_model", optional_value(facts.receiver_model)},
      {"receiver_serial", optional_value(facts.receiver_serial)},
      {"firmware_version", optional_value(facts.firmware_version)},
      {"local_timezone", optional_value(facts.local_timezone)},
      {"init_device_time", optional_value(facts.init_device_time)},
      {"offload_device_time", optional_value(facts.offload_device_time)},
      {"offload_external_time", optional_value(facts.offload_external_time)},
      {"offload_ppm_count", optional_value(facts.offload_ppm_count)},
      {"offload_hr_count", optional_value(facts.offload_hr_count)},
      {"offload_memory_remaining_percent", optional_value(facts.offload_memory_remaining_percent)},
      {"offload_battery_remaining_percent", optional_value(facts.offload_battery_remaining_percent)},
  };
  // Null is also the fallback for a field the inspection lacks, so an absent fact matches a
  // missing field as well as one written as null.
  for (const auto& [field, value] : expected) EXPECT_EQ(inspection.value(field, Value()), value) << field;
}

// The arguments follow the order added, failures, updated, removed, which is not the order of the
// keys. For example, summary(0, 1, 0, 1) means one failed inspection and one removed file.
Value summary(std::uint64_t added, std::uint64_t failures, std::uint64_t updated, std::uint64_t removed) {
  return Value{{"accepted_valid_new_files", added},
               {"inspection_failures", failures},
               {"removed_missing_excluded_files", removed},
               {"updated_file_details", updated}};
}

// The message is spelled out as text and not built as a value, so comparing with it also pins the
// key order and the spacing of the progress line. The fields after current_path are fixed, as the
// rescan messages checked here carry no record counts.
std::string rescan_message(std::string_view phase, std::string_view unit, std::uint64_t processed,
                           std::uint64_t total, const std::string& current_path = {}) {
  // Without a path the field is a bare null; otherwise json::compact adds the quotes and any
  // escapes, as for a string in an answer.
  const std::string path = current_path.empty() ? "null" : json::compact(Value(current_path));
  return R"({"operation":"files_rescan","phase":")" + std::string(phase) + R"(","unit":")" + std::string(unit) +
         R"(","processed":)" + std::to_string(processed) + R"(,"total":)" + std::to_string(total) +
         R"(,"current_path":)" + path +
         R"(,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})";
}

// The operation log holds one JSON value per line, so each line is parsed by itself and the
// records keep the order of the file.
std::vector<Value> operation_records(const fs::path& app_dir) {
  std::vector<Value> records;
  std::istringstream text(testing::read_file(app_dir / "logs" / "operations" / "current.jsonl"));
  for (std::string line; std::getline(text, line);) records.push_back(Value::parse(line));
  return records;
}

// ---- Scan files and the review ----

TEST_F(FilesCliTest, RescanStreamsItsProgressAndAnswersTheReviewThatFilesListRepeats) {
  // Both requests run in one session, so files_list answers right after the scan with nothing
  // changed in between.
  const auto replies = in_project({rescan_request(), request("files_list")});
  const Reply& scanned = replies.at(0);
  const Value& answer = scanned.ok();
  ASSERT_EQ(answer["kind"], "scanned") << scanned.line.dump();
  // The five new files are the three generated logs and the two VR2AR exports. The one failure is
  // the older-format export, which still gets a row below.
  EXPECT_EQ(answer["scan_summary"], summary(5, 1, 0, 0));
  EXPECT_EQ(answer["status"]["project_path"], project_.string());
  EXPECT_FALSE(answer.contains("warning"));

  // Every .csv file is a row; other files are out of scope.
  std::vector<std::string> expected_paths = kRealExports;
  for (const auto& log : generated_) expected_paths.push_back(key_of(log));
  // rows_by_path returns a std::map, whose keys come out sorted, so the expected names must be
  // sorted the same way before the lists are compared.
  std::ranges::sort(expected_paths);
  const auto rows = rows_by_path(answer["projection"]);
  std::vector<std::string> listed;
  for (const auto& [path, row] : rows) listed.push_back(path);
  EXPECT_EQ(listed, expected_paths);

  // Progress: discovery, the inspection of each file in turn, publication, completion.
  const auto& progress = scanned.progress;
  // Six files give ten messages: one per file, plus the discovery, the opening "0 of 6", the
  // publication and the completion.
  ASSERT_EQ(progress.size(), expected_paths.size() + 4);
  EXPECT_EQ(progress[0], rescan_message("discovering_files", "paths", 0, 0));
  EXPECT_EQ(progress[1], rescan_message("inspecting_files", "files", 0, 6));
  std::vector<std::string> inspected;
  // The test does not rely on the order of inspection. It takes the path from each message,
  // rebuilds the whole message around it with the count i + 1, and afterwards compares the sorted
  // paths, which shows that each file was reported exactly once.
  for (std::size_t i = 0; i < expected_paths.size(); ++i) {
    const Value message = Value::parse(progress[2 + i]);
    inspected.push_back(message["current_path"].get<std::string>());
    EXPECT_EQ(progress[2 + i], rescan_message("inspecting_files", "files", i + 1, 6, inspected.back()));
  }
  std::ranges::sort(inspected);
  EXPECT_EQ(inspected, expected_paths);
  EXPECT_EQ(progress[progress.size() - 2], rescan_message("publishing_scan_cache", "none", 0, 0));
  EXPECT_EQ(progress.back(), rescan_message("complete", "none", 0, 0));

  for (const auto& log : generated_) {
    SCOPED_TRACE(log.file_name);
    const Value& row = rows.at(key_of(log));
    EXPECT_EQ(row["scan_evidence_state"], "successful");
    EXPECT_EQ(row["primary_status"], Value());
    // A newly found file starts out excluded; it takes an explicit choice to include it.
    EXPECT_EQ(row["accepted_inclusion"], "excluded");
    EXPECT_EQ(row["diagnostics"], Value::array());
    EXPECT_EQ(row["filesystem_evidence"]["size_bytes"], log.bytes);
    expect_facts(row["inspection"], log.inspection);
  }
  // There are no generator facts for the real exports, so only the start of the source file name
  // is checked along with the clean scan result.
  for (const std::string name : {"VR2AR-69_555438.csv", "VR2AR-69_555438-long.csv"}) {
    const Value& row = rows.at(name);
    EXPECT_EQ(row["scan_evidence_state"], "successful") << name;
    EXPECT_TRUE(row["inspection"]["source_filename"].get<std::string>().starts_with("VR2AR-69 555438")) << name;
    EXPECT_EQ(row["diagnostics"], Value::array()) << name;
  }
  // The file that failed inspection stays visible in the review: it has no inspection, a single
  // error saying why, and a toggle that does not allow inclusion.
  const Value& older = rows.at(std::string(kOlderFormatExport));
  EXPECT_EQ(older["scan_evidence_state"], "problem");
  EXPECT_EQ(older["primary_status"], "scan_problem");
  EXPECT_EQ(older["inspection"], Value());
  ASSERT_EQ(older["diagnostics"].size(), 1u);
  EXPECT_EQ(older["diagnostics"][0]["code"], "unsupported_format");
  EXPECT_EQ(older["diagnostics"][0]["severity"], "error");
  EXPECT_EQ(older["toggle"]["can_set_included_true"], false);

  const Value& listed_answer = replies.at(1).ok();
  EXPECT_TRUE(replies.at(1).progress.empty());
  // The whole answer is compared, so a status or a warning added to the list answer would fail
  // here, as would any difference from the projection of the scan.
  EXPECT_EQ(listed_answer, (Value{{"kind", "list"}, {"projection", answer["projection"]}}));

  // The long job is logged once as the command and once as the workflow.
  std::map<std::string, int> logged;
  for (const auto& record : operation_records(root_ / "app")) {
    if (record.contains("operation")) ++logged[record["operation"].get<std::string>()];
  }
  // A name that was never logged reads as 0 through the map's operator[], so a missing record
  // fails these checks just as a repeated one does.
  EXPECT_EQ(logged["command.files_rescan"], 1);
  EXPECT_EQ(logged["files.rescan_project"], 1);
}

TEST_F(FilesCliTest, ASecondRescanOfAnUnchangedFolderChangesNoObservation) {
  // Each one_in_project call starts a session of its own, so the second scan can know of the first
  // only through what was saved on disk. The answer is copied because ok() refers into a Reply
  // that is gone after this statement.
  const Value first = one_in_project(rescan_request()).ok();
  const Value observations = control_json("scan-cache.json")["file_observations_by_path"];
  const Reply again = one_in_project(request("files_rescan"));  // no arguments: the open project
  EXPECT_EQ(again.ok()["kind"], "scanned");
  // The unreadable export counts as a failure again although it has not changed, while the five
  // good files are no longer new.
  EXPECT_EQ(again.ok()["scan_summary"], summary(0, 1, 0, 0));
  // The projection includes files_review_id, so this also shows that an unchanged review keeps its
  // id.
  EXPECT_EQ(again.ok()["projection"], first["projection"]);
  // Unchanged files are still reported one by one, so the number of messages is the same as in a
  // first scan: six rows plus four.
  EXPECT_EQ(again.progress.size(), first["projection"]["rows"].size() + 4);
  // An unchanged file keeps its observation; only `last_confirmed_at` is refreshed by the new scan.
  const auto without_confirmation = [](Value by_path) {
    // The map is taken by value, so removing the timestamps does not touch the observations kept
    // for the comparison.
    for (auto& [path, observation] : by_path.items()) observation.erase("last_confirmed_at");
    return by_path;
  };
  EXPECT_EQ(without_confirmation(control_json("scan-cache.json")["file_observations_by_path"]),
            without_confirmation(observations));
}

TEST_F(FilesCliTest, WithoutAnOpenProjectEveryFilesCommandAnswersBlocked) {
  const Value blocked{{"kind", "blocked"},
                      {"code", "no_project_open"},
                      {"message", "An open project is required for this command."}};
  // The requests go through session directly because in_project would put a project_open in front
  // of them.
  const auto run = session({request("files_list"), request("files_rescan"), set_included_request({"a.csv"}, true)});
  ASSERT_EQ(run.replies.size(), 3u);
  for (const auto& reply : run.replies) {
    // Comparing the whole answer shows that it carries neither a status nor a projection when no
    // project is open.
    EXPECT_EQ(reply.ok(), blocked);
    EXPECT_TRUE(reply.progress.empty());
  }
}

TEST_F(FilesCliTest, ARescanForAnotherFolderIsRefusedAsStale) {
  const Value stale{{"kind", "blocked"},
                    {"code", "stale_project_request"},
                    {"message", "The Files request no longer matches the active project."}};
  fs::create_directories(root_ / "other");
  // One folder exists and the other does not. Both get the same refusal, so a root that cannot be
  // found is not reported in a different way.
  for (const fs::path& expected : {root_ / "other", root_ / "gone"}) {
    const Reply reply = one_in_project(request("files_rescan", Value{{"expected_project_root", expected.string()}}));
    EXPECT_EQ(reply.ok(), stale) << expected;
    // No progress line means that the request was refused before discovery began.
    EXPECT_TRUE(reply.progress.empty());
  }
  // The same folder written another way is the open project.
  const std::string same = (root_ / "other" / ".." / "project").string() + "/";
  EXPECT_EQ(one_in_project(request("files_rescan", Value{{"expected_project_root", same}})).ok()["kind"], "scanned");
  // Arguments of the wrong shape come back as an error line, not as a blocked answer with a kind
  // and a code.
  EXPECT_EQ(one_in_project(request("files_rescan", Value::array({project_.string(), "b"}))).error(),
            "invalid args: files_rescan: invalid length 2, expected fewer elements in array");
}

TEST_F(FilesCliTest, AScanThatCannotCompletePublishesNothing) {
  // The view and both control files are recorded after a complete scan, so the comparisons below
  // can show that the stopped scan left no trace.
  const Value view = one_in_project(rescan_request()).ok()["projection"];
  const std::string state = control_text("project-state.json");
  const std::string cache = control_text("scan-cache.json");
  generate(4, project_ / "logs");  // would be added, were the scan to complete

  // Two names for one file: the scan stops and answers the Files view as it still is.
  fs::create_hard_link(project_ / key_of(generated_[0]), project_ / "logs" / "same-file.csv");
  const Reply stopped = one_in_project(rescan_request());
  const Value& answer = stopped.ok();
  EXPECT_EQ(answer["kind"], "partial_scan");
  EXPECT_EQ(answer["code"], "duplicate_project_file_target");
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("internal error: duplicate_project_file_target: "));
  // The new log and the second name are on disk by now, yet neither appears: the answer repeats
  // the last published view and not a half-finished one.
  EXPECT_EQ(answer["projection"], view);
  EXPECT_TRUE(answer.contains("status"));
  EXPECT_EQ(stopped.progress.size(), 1u);  // discovery started, nothing was inspected
  EXPECT_EQ(control_text("project-state.json"), state);
  EXPECT_EQ(control_text("scan-cache.json"), cache);
}

// Names no project key can hold are passed over like any other file that is not a receiver log, so
// one stray file never stops a scan: it completes with the good logs.
TEST_F(FilesCliTest, NamesNoKeyCanHoldArePassedOver) {
  // The copies are taken from a log that passes inspection, so only their names can keep them out
  // of the review.
  const fs::path log = project_ / key_of(generated_[0]);
  // The commands read a backslash in a path as a slash, as other tests here show, so a key
  // containing one could not be told from the path back/slash.csv.
  fs::copy_file(log, project_ / "back\\slash.csv");
  fs::copy_file(log, project_ / "stray\xff.csv");
  // The file inside has an ordinary name; the bad byte sits in the folder. This shows that the
  // whole relative path counts and not just the last part.
  fs::create_directories(project_ / "folder\xfe");
  fs::copy_file(log, project_ / "folder\xfe" / "inside.csv");
  const Reply scanned = one_in_project(rescan_request());
  ASSERT_EQ(scanned.ok()["kind"], "scanned") << scanned.line.dump();
  std::vector<std::string> expected_paths = kRealExports;
  for (const auto& generated : generated_) expected_paths.push_back(key_of(generated));
  std::ranges::sort(expected_paths);
  std::vector<std::string> listed;
  for (const auto& [path, row] : rows_by_path(scanned.ok()["projection"])) listed.push_back(path);
  EXPECT_EQ(listed, expected_paths);
}

// ---- Queued inclusion choices ----

TEST_F(FilesCliTest, SetIncludedQueuesChoicesAndMovesTheReviewId) {
  const Value before = one_in_project(rescan_request()).ok()["projection"];
  const std::string first = key_of(generated_[0]);
  const std::string second = key_of(generated_[1]);
  std::string first_with_backslash = first;
  std::ranges::replace(first_with_backslash, '/', '\\');
  const std::string second_absolute = (project_ / second).string();

  // The four requests build on each other within one session: queue two files, repeat that, take
  // the second one back, then send an empty set. Changing their order would change the answers
  // expected below.
  const auto replies = in_project({
      set_included_request({first_with_backslash, second_absolute, first}, true),
      set_included_request({first, second}, true),
      set_included_request({second}, false),
      request("files_set_included", Value{{"paths", Value::array()}, {"included", false}}),
  });

  // Three paths were sent but only two changes are reported, because the backslash form and the
  // plain form of the first file lead to one key.
  const Value& staged = replies[0].ok();
  EXPECT_EQ(staged["kind"], "staged");
  // Compared by the keys the paths resolve to: the absolute path names the second row.
  EXPECT_EQ(staged["changed_paths"], Value::array({first, second}));
  EXPECT_EQ(staged["pruned_paths"], Value::array());
  EXPECT_EQ(staged["status"]["project_path"], project_.string());
  EXPECT_NE(staged["projection"]["files_review_id"], before["files_review_id"]);
  auto rows = rows_by_path(staged["projection"]);
  for (const auto& path : {first, second}) {
    EXPECT_EQ(rows.at(path)["queued_inclusion"], "included") << path;
    EXPECT_EQ(rows.at(path)["effective_inclusion"], "included") << path;
    EXPECT_EQ(rows.at(path)["dataset_action"], "pending_add") << path;
  }
  const Value& pending = staged["projection"]["pending_summary"];
  EXPECT_EQ(pending["dataset_actions"]["pending_add"], 2);
  EXPECT_EQ(pending["records_effect"], "rebuild");
  EXPECT_EQ(staged["projection"]["apply_affordance"]["primary_action"], "apply_changes");

  const Value& repeated = replies[1].ok();
  EXPECT_EQ(repeated["kind"], "no_op");
  // The missing code tells this no_op, where the choices were already queued, from the one for an
  // empty path set further down.
  EXPECT_FALSE(repeated.contains("code"));
  EXPECT_EQ(repeated["changed_paths"], Value::array());
  EXPECT_EQ(repeated["projection"], staged["projection"]);

  // Excluding an accepted-excluded file drops its queued choice.
  const Value& pruned = replies[2].ok();
  EXPECT_EQ(pruned["kind"], "staged");
  EXPECT_EQ(pruned["changed_paths"], Value::array());
  // The accepted state of the second file is already excluded, so there is nothing to queue. The
  // path is reported as pruned and not as changed, and the answer is still staged because the
  // queue did change.
  EXPECT_EQ(pruned["pruned_paths"], Value::array({second}));
  EXPECT_EQ(rows_by_path(pruned["projection"]).at(second)["queued_inclusion"], "none");
  EXPECT_NE(pruned["projection"]["files_review_id"], staged["projection"]["files_review_id"]);

  const Value& empty = replies[3].ok();
  EXPECT_EQ(empty["kind"], "no_op");
  EXPECT_EQ(empty["code"], "empty_path_set");
  EXPECT_EQ(empty["changed_paths"], Value::array());
  EXPECT_EQ(empty["pruned_paths"], Value::array());
  EXPECT_EQ(empty["projection"], pruned["projection"]);
  EXPECT_TRUE(empty.contains("status"));

  // The choices are saved in the project state and survive the session.
  EXPECT_EQ(control_json("project-state.json")["staging"],
            (Value{{"queued_inclusion_choices_by_path", Value{{first, true}}}}));
  // This runs in a new session, so the projection, id included, must have been rebuilt from the
  // saved state.
  EXPECT_EQ(one_in_project(request("files_list")).ok()["projection"], pruned["projection"]);
}

TEST_F(FilesCliTest, EveryFormOfAPathGetsTheAnswerOfItsProjectKey) {
  const std::string key = key_of(generated_[0]);
  std::string with_backslashes = key;
  std::ranges::replace(with_backslashes, '/', '\\');
  const std::vector<std::string> forms = {key, (project_ / key).string(), with_backslashes, "./" + key};
  ASSERT_TRUE(one_in_project(rescan_request()).line.contains("ok"));

  // Each form includes the file, then includes it again, then the key excludes it again.
  std::vector<std::string> requests;
  // Each form takes three requests, so form i has its answers at 3 * i, 3 * i + 1 and 3 * i + 2.
  // The closing exclusion empties the queue again, which gives the next form the same starting
  // point.
  for (const auto& form : forms) {
    requests.push_back(set_included_request({form}, true));
    requests.push_back(set_included_request({form}, true));
    requests.push_back(set_included_request({key}, false));
  }
  const auto replies = in_project(requests);
  // The replies are indexed up to 3 * 4 - 1 = 11 below, so a wrong count has to end the test here.
  ASSERT_EQ(replies.size(), 3 * forms.size());
  const Value& staged = replies[0].ok();
  EXPECT_EQ(staged["kind"], "staged");
  EXPECT_EQ(staged["changed_paths"], Value::array({key}));
  EXPECT_EQ(rows_by_path(staged["projection"]).at(key)["queued_inclusion"], "included");
  const Value& again = replies[1].ok();
  EXPECT_EQ(again["kind"], "no_op");
  EXPECT_EQ(again["changed_paths"], Value::array());
  const Value& undone = replies[2].ok();
  EXPECT_EQ(undone["kind"], "staged");
  EXPECT_EQ(undone["pruned_paths"], Value::array({key}));
  for (std::size_t i = 1; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    // Whole answer lines are compared, including the review id and the status, so no trace of how
    // the path was written may appear in them.
    EXPECT_EQ(replies[3 * i].line, replies[0].line);
    EXPECT_EQ(replies[3 * i + 1].line, replies[1].line);
    EXPECT_EQ(replies[3 * i + 2].line, replies[2].line);
  }
  EXPECT_EQ(control_json("project-state.json")["staging"], (Value{{"queued_inclusion_choices_by_path", Value::object()}}));
}

TEST_F(FilesCliTest, RefusedChoicesLeaveTheProjectStateUntouched) {
  const std::string first = key_of(generated_[0]);
  const Value view = one_in_project(rescan_request()).ok()["projection"];
  const std::string state_before = control_text("project-state.json");
  const std::string outside = (root_ / "elsewhere.csv").string();

  struct Case {
    std::string request;
    std::string code;
    std::string message;
  };
  // Two cases put a good path in front of a bad one. The request has to be refused as a whole,
  // because queuing the good path alone would change the saved state that is compared below.
  const std::vector<Case> cases = {
      {set_included_request({"../outside.csv"}, true), "invalid_project_relative_path",
       R"(invalid_project_relative_path: files_set_included: invalid_path: invalid project file path "../outside.csv")"},
      {set_included_request({"logs/../" + first}, true), "invalid_project_relative_path",
       R"(invalid_project_relative_path: files_set_included: invalid_path: invalid project file path "logs/../)" + first +
           "\""},
      {set_included_request({first, outside}, true), "invalid_project_relative_path",
       "invalid_project_relative_path: files_set_included: invalid_path: " + outside +
           " is outside the active project folder"},
      {set_included_request({"logs/unknown.csv"}, true), "unknown_accepted_file",
       "unknown_accepted_file: unknown accepted file path logs/unknown.csv"},
      {set_included_request({first, std::string(kOlderFormatExport)}, true), "non_toggleable_accepted_file",
       "non_toggleable_accepted_file: accepted file " + std::string(kOlderFormatExport) +
           " has a current unsupported_format problem and cannot be included"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Value answer = one_in_project(c.request).ok();
    EXPECT_EQ(answer["kind"], "blocked");
    EXPECT_EQ(answer["code"], c.code);
    EXPECT_EQ(answer["message"], c.message);
    // These refusals still carry the current view and the status, and the view is the same as
    // before the request.
    EXPECT_EQ(answer["projection"], view);
    EXPECT_EQ(answer["status"]["project_path"], project_.string());
    EXPECT_EQ(control_text("project-state.json"), state_before);
  }

  const Value stale = one_in_project(request(
      "files_set_included", Value{{"paths", {first}}, {"included", true}, {"expected_project_root", root_.string()}}))
                          .ok();
  // A request for another project gets the code and the message only; the view and status of the
  // open project are left out.
  EXPECT_EQ(stale, (Value{{"kind", "blocked"},
                          {"code", "stale_project_request"},
                          {"message", "The Files request no longer matches the active project."}}));
  EXPECT_EQ(one_in_project(request("files_set_included", Value{{"paths", "x"}, {"included", true}})).error(),
            "invalid args: files_set_included: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(control_text("project-state.json"), state_before);
}

// ---- Changes between scans ----

TEST_F(FilesCliTest, ChangesBetweenScansShowInTheReviewAndMoveItsId) {
  const std::string touched = key_of(generated_[0]);
  const std::string replaced = key_of(generated_[1]);
  const std::string queued = key_of(generated_[2]);
  const std::string deleted = "VR2AR-69_555438-long.csv";
  // The choice is queued before the first step, and the answer to it is the baseline. The rescans
  // that follow must therefore carry a queued choice along.
  Value previous = in_project({rescan_request(), set_included_request({queued}, true)}).at(1).ok()["projection"];

  // A step changes the folder, states the scan summary it expects, and compares the rows before
  // and after. The steps run in order on one project, so each starts from what the previous one
  // left behind.
  struct Step {
    std::string name;
    std::function<void()> change;
    Value expected_summary;
    std::function<void(const std::map<std::string, Value>& before, const std::map<std::string, Value>& after)> check;
  };
  // The last step fills this in its change and reads it in its check, which works because both
  // lambdas capture it by reference and the change runs first.
  std::optional<synth::LogReport> added;
  // Each summary expects one failure, because the older-format export stays in the folder and
  // fails in each scan.
  const std::vector<Step> steps = {
      {"unchanged", [] {}, summary(0, 1, 0, 0), [](const auto& before, const auto& after) { EXPECT_EQ(before, after); }},
      {"touched",
       [&] {
         // The review shows the modification time in seconds, so the time is moved by two days to
         // make sure the shown value differs.
         fs::last_write_time(project_ / touched, fs::file_time_type::clock::now() - std::chrono::hours(48));
       },
       summary(0, 1, 1, 0),
       [&](const auto& before, const auto& after) {
         EXPECT_EQ(after.at(touched)["inspection"], before.at(touched)["inspection"]);
         EXPECT_EQ(after.at(touched)["filesystem_evidence"]["size_bytes"],
                   before.at(touched)["filesystem_evidence"]["size_bytes"]);
         EXPECT_NE(after.at(touched)["filesystem_evidence"]["mtime_unix_seconds"],
                   before.at(touched)["filesystem_evidence"]["mtime_unix_seconds"]);
       }},
      {"replaced",
       [&] {
         // The other log is generated outside the project folder, so it does not turn up as a new
         // file of its own. Copying it over the old name gives one updated file and no added one.
         const auto other = generate(6, root_);
         fs::copy_file(root_ / other.file_name, project_ / replaced, fs::copy_options::overwrite_existing);
       },
       summary(0, 1, 1, 0),
       [&](const auto& before, const auto& after) {
         EXPECT_NE(after.at(replaced)["inspection"]["receiver_serial"], before.at(replaced)["inspection"]["receiver_serial"]);
         EXPECT_EQ(after.at(replaced)["scan_evidence_state"], "successful");
       }},
      {"excluded file deleted", [&] { fs::remove(project_ / deleted); }, summary(0, 1, 0, 1),
       [&](const auto& before, const auto& after) {
         // Nothing was queued for this excluded file, so its row goes away and the summary counts
         // it as removed.
         EXPECT_TRUE(before.contains(deleted));
         EXPECT_FALSE(after.contains(deleted));
       }},
      {"queued file deleted", [&] { fs::remove(project_ / queued); }, summary(0, 1, 0, 0),
       [&](const auto&, const auto& after) {
         // A deleted file with a queued choice keeps its row and is marked missing instead, so the
         // summary counts nothing as removed. Its action is blocked and its toggle gives the
         // reason.
         const Value& row = after.at(queued);
         EXPECT_EQ(row["scan_evidence_state"], "missing");
         EXPECT_EQ(row["primary_status"], "missing");
         EXPECT_EQ(row["dataset_action"], "blocked");
         EXPECT_EQ(row["toggle"]["disabled_reasons"], Value::array({"missing"}));
       }},
      {"added", [&] { added = generate(7, project_ / "logs"); }, summary(1, 1, 0, 0),
       [&](const auto& before, const auto& after) {
         const std::string path = key_of(*added);
         EXPECT_FALSE(before.contains(path));
         ASSERT_TRUE(after.contains(path));
         EXPECT_EQ(after.at(path)["accepted_inclusion"], "excluded");
         EXPECT_EQ(after.at(path)["scan_evidence_state"], "successful");
         expect_facts(after.at(path)["inspection"], added->inspection);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const Value scanned = one_in_project(rescan_request()).ok();
    ASSERT_EQ(scanned["kind"], "scanned");
    EXPECT_EQ(scanned["scan_summary"], step.expected_summary);
    const Value& current = scanned["projection"];
    step.check(rows_by_path(previous), rows_by_path(current));
    // The id moves exactly when the review does.
    EXPECT_EQ(current["files_review_id"] == previous["files_review_id"], without_id(current) == without_id(previous));
    // Each change has to be visible in the review; only the first step may leave it identical.
    EXPECT_EQ(current == previous, step.name == "unchanged");
    // The current review becomes the baseline of the next step, so a check sees just the effect of
    // its own change.
    previous = current;
  }
}

// ---- Repair mode ----

TEST_F(FilesCliTest, RepairModeOffersTheRebuildAndRefusesAScanWithoutAUsableReceipt) {
  // A normal scan comes first so that the project has saved state to repair. The database is
  // removed only after that session has ended.
  one_in_project(rescan_request());
  fs::remove(control() / "records.duckdb");
  const std::string repair_open = request("project_open", Value{{"path", project_.string()}, {"mode", "repair"}});
  // session is used directly because in_project opens the project without the repair mode and
  // expects the answer to be "opened".
  auto run = session({repair_open, request("files_list"), rescan_request()});
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0].ok()["status"]["records_db_state"], "recovery_required");
  const Value listed = run.replies[1].ok()["projection"];
  // In repair mode the offered action is a rebuild of the dataset, where a normal review with
  // queued choices offers apply_changes.
  EXPECT_EQ(listed["apply_affordance"]["primary_action"], "rebuild_dataset");
  EXPECT_EQ(listed["pending_summary"]["records_effect"], "repair_rebuild");
  EXPECT_EQ(listed["repair_context"]["repair_mode"], true);
  EXPECT_EQ(listed["repair_context"]["dataset_queries_enabled"], false);
  EXPECT_EQ(listed["repair_context"]["records_db_recovery_reason"]["code"], "missing_records_db");
  EXPECT_EQ(run.replies[2].ok()["kind"], "scanned");  // the receipt is usable: the scan runs

  // A receipt that cannot be used: the Files view is listed, but no scan starts.
  Value state = control_json("project-state.json");
  // Only this field of the saved state is altered, so the refusal below can be traced to it.
  state["dataset"]["records_build_id"] = "";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next session reads the file.
  std::ofstream(control() / "project-state.json") << state.dump();
  const std::string before = control_text("scan-cache.json");
  run = session({repair_open, rescan_request()});
  ASSERT_EQ(run.replies.size(), 2u);
  const Value& refused = run.replies[1].ok();
  EXPECT_EQ(refused["kind"], "blocked");
  EXPECT_EQ(refused["code"], "repair_scan_unavailable");
  // This refusal explains itself through its code and the scan_state of the view, so it has no
  // message, unlike the blocked answers for a stale request.
  EXPECT_FALSE(refused.contains("message"));
  EXPECT_EQ(refused["projection"]["scan_state"], "blocked_repair_without_dataset_receipt");
  EXPECT_EQ(refused["status"]["repair_mode"], true);
  EXPECT_TRUE(run.replies[1].progress.empty());
  // Together with the empty progress, the unchanged cache shows that the scan was refused before
  // it began and not stopped halfway.
  EXPECT_EQ(control_text("scan-cache.json"), before);
}

}  // namespace
}  // namespace corv::files_cli
