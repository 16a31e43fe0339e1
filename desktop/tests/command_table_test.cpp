// The command wrappers: for each command, the call's camelCase arguments become the core command's
// argument object (or the shell call) the bridge runs, and a refusal names the first argument that
// cannot be read, before anything runs.

#include <gtest/gtest.h>

#include <set>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "desktop/app_config.h"
#include "desktop/command_table.h"

namespace corv::desktop {
namespace {

using json::Value;

Payload payload(std::string_view text) { return Payload{*json::parse(text), false}; }

// The prepared call as text: "POOL core_command ARGS" for core commands, a tag for the others.
std::string describe(const PreparedCall& call) {
  if (auto* core = std::get_if<CoreCall>(&call)) {
    return std::string(core->pool == Pool::worker ? "worker " : "blocking ") + core->core_command + " " +
           (core->args_text ? "text " + *core->args_text : core->args ? json::compact(*core->args) : std::string("<absent>"));
  }
  if (auto* apply = std::get_if<SyncApplyCall>(&call)) {
    return "apply channel=" + std::to_string(apply->channel) + " " + (apply->args ? json::compact(*apply->args) : "<absent>");
  }
  if (auto* rescan = std::get_if<RescanCall>(&call)) {
    return "rescan channel=" + std::to_string(rescan->channel) + " " + rescan->expected_project_root;
  }
  if (auto* record = std::get_if<InstrumentationRecordCall>(&call)) {
    return "record " + record->event.target + " " + record->event.name + " " + json::compact(record->event.payload);
  }
  if (auto* enable = std::get_if<InstrumentationSetEnabledCall>(&call)) {
    return std::string("enable ") + (enable->enabled ? "true" : "false") + " " + enable->session_label.value_or("<none>");
  }
  if (auto* save = std::get_if<LegalSaveCall>(&call)) return "save " + save->suggested_filename + " " + save->contents;
  if (auto* picker = std::get_if<TagSheetPickerCall>(&call)) return "picker " + picker->expected_project_root.value_or("<none>");
  if (auto* finish = std::get_if<CampaignFinishCall>(&call)) return "finish " + json::compact(finish->result);
  if (std::holds_alternative<InstrumentationStatusCall>(call)) return "status";
  if (std::holds_alternative<CampaignContextCall>(call)) return "context";
  return "quit";
}

std::string prepare(std::string_view command, std::string_view args) {
  auto prepared = prepare_call(command, payload(args));
  return prepared ? describe(*prepared) : "REFUSED " + prepared.error();
}

TEST(CommandTable, EveryCommandOfTheTableHasAWrapperAndIsGrantedToTheMainWindowOnly) {
  std::set<std::string_view> names;
  for (const auto& row : kShellCommands) {
    names.insert(row.name);
    auto prepared = prepare_call(row.name, payload("{}"));
    if (!prepared) {
      EXPECT_EQ(prepared.error().find("not found"), std::string::npos) << row.name;
    }
    EXPECT_EQ(admit_command(row.name, "main", true), Admission::admitted) << row.name;
    EXPECT_EQ(admit_command(row.name, "other", true), Admission::not_allowed) << row.name;
    EXPECT_EQ(admit_command(row.name, "main", false), Admission::not_allowed) << row.name;
  }
  EXPECT_EQ(names.size(), 36u);
  for (std::string_view name : {"logs-inspect", "metadata_import_tag_sheet", "Project_Status", "project_status "}) {
    EXPECT_EQ(admit_command(name, "main", true), Admission::not_found) << name;
    EXPECT_EQ(admission_refusal(Admission::not_found, name), "Command " + std::string(name) + " not found");
  }
  EXPECT_EQ(admit_command("plugin:window|set_size", "main", true), Admission::not_allowed);
  EXPECT_EQ(admit_command("plugin:window|inner_size", "main", true), Admission::admitted);
  EXPECT_EQ(admission_refusal(Admission::not_allowed, "plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

struct Case {
  std::string_view command;
  std::string_view args;
  std::string_view expected;
};

TEST(CommandTable, SessionWrappersBuildTheCoreObjects) {
  const Case cases[] = {
      {"files_list", R"({"anything": 1})", "blocking files_list <absent>"},
      {"project_status", "{}", "worker project_status <absent>"},
      {"settings_get", "{}", "worker settings_get <absent>"},
      {"project_history_get", "{}", "worker project_history_get <absent>"},
      {"load_status", "{}", "blocking load_status <absent>"},
      {"project_close", "{}", "blocking project_close <absent>"},
      {"project_open", R"({"path": " /p "})", R"(blocking project_open {"mode":null,"path":" /p "})"},
      {"project_open", R"({"path": null})",
       "REFUSED invalid args `path` for command `project_open`: invalid type: null, expected a string"},
      {"settings_set", R"({"settings": null})", R"(worker settings_set {"settings":null})"},
      {"settings_set", "{}",
       "REFUSED invalid args `settings` for command `settings_set`: command settings_set missing required key settings"},
      {"records_query_cancel", "{}", R"(worker records_query_cancel {"family":null,"scope":null})"},
      {"files_set_included", R"({"paths": ["a"], "included": true})",
       "REFUSED invalid args `expectedProjectRoot` for command `files_set_included`: command files_set_included missing "
       "required key expectedProjectRoot"},
      {"files_set_included", R"({"paths": ["a", 1], "included": true, "expectedProjectRoot": "/p"})",
       "REFUSED invalid args `paths` for command `files_set_included`: invalid type: integer `1`, expected a string"},
      {"files_set_included", R"({"paths": ["a"], "included": false, "expectedProjectRoot": "/p"})",
       R"(blocking files_set_included {"expected_project_root":"/p","included":false,"paths":["a"]})"},
      {"metadata_get", "{}", R"(blocking metadata_get {"expected_project_root":null})"},
      {"metadata_get", R"({"expected_project_root": "/p"})", R"(blocking metadata_get {"expected_project_root":null})"},
      {"metadata_set", R"({"metadata": null, "expectedProjectRoot": "/p"})",
       R"(blocking metadata_set {"expected_project_root":"/p","metadata":null})"},
      // The stored file's revision reaches the core only when the page names it.
      {"metadata_get", R"({"withRevision": true})", R"(blocking metadata_get {"expected_project_root":null,"with_revision":true})"},
      {"metadata_set", R"({"metadata": {}, "expectedRevision": "abc", "withRevision": true})",
       R"(blocking metadata_set {"expected_project_root":null,"expected_revision":"abc","metadata":{},"with_revision":true})"},
      {"metadata_set", R"({"metadata": {}, "expectedRevision": 1})",
       "REFUSED invalid args `expectedRevision` for command `metadata_set`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// A metadata save whose arguments arrive as text (browser mode): the document goes on unread under
// the core's name; the members beside it, matched as the value form matches them, are read and
// refused as the value form reads and refuses them, before the core runs.
TEST(CommandTable, MetadataSaveFromTextPassesTheDocumentUnreadAndChecksTheRest) {
  ASSERT_TRUE(takes_args_text("metadata_set"));
  ASSERT_FALSE(takes_args_text("metadata_get"));
  auto from_text = [](std::string_view text) {
    Payload payload;
    payload.text = std::string(text);
    auto prepared = prepare_call("metadata_set", payload);
    return prepared ? describe(*prepared) : "REFUSED " + prepared.error();
  };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"metadata": {"stations" : [ ]}, "expected_project_root": "/p", "expected_revision": null, "with_revision": true,
           "omit_unchanged_metadata": true, "other": 1})",
       R"(blocking metadata_set text {"metadata":{"stations" : [ ]},"expected_project_root":"/p",)"
       R"("omit_unchanged_metadata":true,"with_revision":true})"},
      {R"({"expectedRevision": "r", "metadata": 1, "metadata": null})",
       R"(blocking metadata_set text {"metadata":null,"expected_project_root":null,"expected_revision":"r"})"},
      {R"({"expected_project_root": "/p"})",
       "REFUSED invalid args `metadata` for command `metadata_set`: command metadata_set missing required key metadata"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(from_text(text), expected) << text;

  // Each refusal is the value form's, word for word.
  const std::string_view refused[] = {
      R"({"metadata": {}, "expectedProjectRoot": 5})",
      R"({"metadata": {}, "expected_project_root": ["/p"], "with_revision": "yes"})",
      R"({"metadata": {}, "with_revision": "yes", "expected_revision": 1})",
      R"({"metadata": {}, "expected_revision": 1})",
      R"({"metadata": {}, "omit_unchanged_metadata": 0})",
      R"({"expected_project_root": 5})",
  };
  for (std::string_view text : refused) {
    const std::string value_form = json::compact(camel_case_top_level(*json::parse(text)));
    EXPECT_EQ(from_text(text), prepare("metadata_set", value_form)) << text;
    EXPECT_TRUE(from_text(text).starts_with("REFUSED invalid args `")) << text;
  }
  EXPECT_EQ(from_text(R"({"metadata": {}, "expectedProjectRoot": 5})"),
            "REFUSED invalid args `expectedProjectRoot` for command `metadata_set`: invalid type: integer `5`, expected a string");
}

TEST(CommandTable, QueryWrappersCheckKindsInOrderAndPassScopesAsSpecified) {
  const Case cases[] = {
      {"range_summary", R"({"rangeStartMicros": 1})",
       "REFUSED invalid args `rangeEndMicros` for command `range_summary`: command range_summary missing required key "
       "rangeEndMicros"},
      {"range_summary", R"({"range_start_micros": 1, "range_end_micros": 2})",
       "REFUSED invalid args `rangeStartMicros` for command `range_summary`: command range_summary missing required key "
       "rangeStartMicros"},
      {"range_summary", R"({"rangeStartMicros": 1.0, "rangeEndMicros": 2})",
       "REFUSED invalid args `rangeStartMicros` for command `range_summary`: invalid type: floating point `1.0`, expected i64"},
      {"range_summary", R"({"rangeStartMicros": 9223372036854775808, "rangeEndMicros": 2})",
       "REFUSED invalid args `rangeStartMicros` for command `range_summary`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"density_histogram", R"({"rangeStartMicros": 0, "rangeEndMicros": 10, "bucketWidthMicros": 5, "transmitterScope": "criteria"})",
       R"(blocking density_histogram {"bucket_origin_micros":0,"bucket_width_micros":5,"include_received_detections":null,)"
       R"("include_self_transmissions":null,"range_end_micros":10,"range_start_micros":0,"transmitter_scope":"criteria"})"},
      {"detail_matrix", R"({"rangeStartMicros": 0, "rangeEndMicros": 10, "bucketWidthMicros": 5, "perspective": "receiver_serial"})",
       "REFUSED invalid args `bucketOriginMicros` for command `detail_matrix`: command detail_matrix missing required key "
       "bucketOriginMicros"},
      {"detail_matrix",
       R"({"rangeStartMicros": 0, "rangeEndMicros": 10, "bucketWidthMicros": 5, "bucketOriginMicros": 0,
           "perspective": {"transmitter_animal": null}, "metric": "detection_count", "transmitterScope": {"all_detected": null},
           "includeCells": true})",
       R"(blocking detail_matrix {"bucket_origin_micros":0,"bucket_width_micros":5,"include_cells":true,"include_received_detections":null,)"
       R"("include_rows":null,"include_self_transmissions":null,"metric":"detection_count","perspective":"transmitter_animal",)"
       R"("range_end_micros":10,"range_start_micros":0,"transmitter_scope":"all_detected"})"},
      {"detail_matrix_rows", R"({"perspective": "receiver_serial", "transmitterScope": "criteria"})",
       "REFUSED invalid args `transmitterScope` for command `detail_matrix_rows`: invalid type: unit variant, expected struct variant"},
      {"detail_matrix_rows", R"({"perspective": "receiver_serial", "transmitterScope": {"criteria": {"specific_ids": ["B", "A", "B"], "x": 1}}})",
       R"(blocking detail_matrix_rows {"perspective":"receiver_serial","transmitter_scope":{"criteria":{"specific_ids":["B","A","B"]}}})"},
      {"detail_matrix_rows", R"({"perspective": "receiver_serial", "transmitterScope": {"criteria": null}})",
       "REFUSED invalid args `transmitterScope` for command `detail_matrix_rows`: invalid type: null, expected struct variant"},
      {"detail_matrix_rows", R"({"perspective": "receiver_serial", "transmitterScope": {"all_detected": true}})",
       "REFUSED invalid args `transmitterScope` for command `detail_matrix_rows`: invalid type: boolean `true`, expected unit"},
      {"detail_matrix_rows", R"({"perspective": "receiver_serial", "transmitterScope": {"all_detected": null, "criteria": {}}})",
       "REFUSED invalid args `transmitterScope` for command `detail_matrix_rows`: invalid value: map, expected map with a single key"},
      {"detail_matrix_rows", R"({"perspective": "Receiver_serial"})",
       "REFUSED invalid args `perspective` for command `detail_matrix_rows`: unknown variant `Receiver_serial`, expected one of "
       "`receiver_serial`, `receiver_station`, `transmitter_id`, `transmitter_serial`, `transmitter_station`, `transmitter_animal`"},
      {"records_map", R"({"rangeStartMicros": 0, "rangeEndMicros": 1, "mode": "synctag_performance", "neighborDistanceMeters": 500, "transmitterScope": null})",
       "REFUSED invalid args `transmitterScope` for command `records_map`: invalid type: null, expected string or map"},
      {"records_map", R"({"rangeStartMicros": 0, "rangeEndMicros": 1, "mode": "synctag_performance", "neighborDistanceMeters": 500, "transmitterScope": {"criteria": {}}})",
       R"(blocking records_map {"mode":"synctag_performance","neighbor_distance_meters":500.0,"range_end_micros":1,"range_start_micros":0,)"
       R"("transmitter_scope":{"criteria":{"specific_ids":[]}}})"},
      {"ranked_summary", R"({"rangeStartMicros": 0, "rangeEndMicros": 1, "mode": "events", "limit": 4294967296})",
       "REFUSED invalid args `limit` for command `ranked_summary`: invalid value: integer `4294967296`, expected u32"},
      {"bin_detail", "{}",
       "REFUSED invalid args `perspective` for command `bin_detail`: command bin_detail missing required key perspective"},
      {"dataset_time_extent", R"({"x": 1})", "blocking dataset_time_extent <absent>"},
      {"metadata_find_devices_from_logs", R"({"apply": null})",
       R"(blocking metadata_find_devices_from_logs {"apply":false,"expected_project_root":null,"expected_records_build_id":null,)"
       R"("min_external_detection_count":null})"},
      {"metadata_find_devices_from_logs", R"({"minExternalDetectionCount": -1})",
       "REFUSED invalid args `minExternalDetectionCount` for command `metadata_find_devices_from_logs`: invalid value: "
       "integer `-1`, expected u64"},
      {"metadata_import_tag_sheet_from_picker", R"({"expectedProjectRoot": 5})",
       "REFUSED invalid args `expectedProjectRoot` for command `metadata_import_tag_sheet_from_picker`: invalid type: integer "
       "`5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(CommandTable, LongJobsAndShellCommands) {
  const Case cases[] = {
      {"project_sync_apply", R"({"onProgress": "__CHANNEL__:7"})", "apply channel=7 <absent>"},
      {"project_sync_apply", R"({"onProgress": "__CHANNEL__:7", "request": {"files_review_id": "r", "expected_project_root": "/p",
          "cleanup_paths": ["b", "a", "b"]}})",
       R"(apply channel=7 {"cleanup_confirmation_id":null,"cleanup_paths":["a","b"],"expected_project_root":"/p","files_review_id":"r"})"},
      {"project_sync_apply", R"({"onProgress": "__CHANNEL__:7", "request": {"files_review_id": "r"}})",
       "REFUSED invalid args `request` for command `project_sync_apply`: missing field `expected_project_root`"},
      {"project_sync_apply", R"({"onProgress": "__CHANNEL__:7", "request": {"files_review_id": "r", "expected_project_root": "/p", "extra": 1}})",
       "REFUSED invalid args `request` for command `project_sync_apply`: unknown field `extra`, expected one of "
       "`files_review_id`, `cleanup_paths`, `cleanup_confirmation_id`, `expected_project_root`"},
      {"project_sync_apply", R"({"request": {}})",
       "REFUSED invalid args `onProgress` for command `project_sync_apply`: command project_sync_apply missing required key onProgress"},
      {"files_rescan", R"({"onProgress": "__CHANNEL__:1"})",
       "REFUSED invalid args `expectedProjectRoot` for command `files_rescan`: command files_rescan missing required key "
       "expectedProjectRoot"},
      {"files_rescan", R"({"expectedProjectRoot": "/p", "onProgress": "__CHANNEL__:2"})", "rescan channel=2 /p"},
      {"instrumentation_record", R"({"event": {"target": "t", "name": "n"}})", "record t n null"},
      {"instrumentation_record", R"({"event": ["t", "n", {"b": 1, "a": 2}]})", R"(record t n {"a":2,"b":1})"},
      {"instrumentation_record", R"({"event": {}})",
       "REFUSED invalid args `event` for command `instrumentation_record`: missing field `target`"},
      {"instrumentation_record", R"({"event": 5})",
       "REFUSED invalid args `event` for command `instrumentation_record`: invalid type: integer `5`, expected struct "
       "FrontendInstrumentationEvent"},
      {"instrumentation_set_enabled", R"({"enabled": true, "sessionLabel": " x "})", "enable true  x "},
      {"legal_document_save", R"({"contents": "x"})",
       "REFUSED invalid args `suggestedFilename` for command `legal_document_save`: command legal_document_save missing "
       "required key suggestedFilename"},
      {"media_campaign_finish", "{}",
       "REFUSED invalid args `result` for command `media_campaign_finish`: command media_campaign_finish missing required key result"},
      {"media_campaign_finish", R"({"result": null})", "finish null"},
      {"media_campaign_context", "{}", "context"},
      {"application_quit", "{}", "quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(CommandTable, ABytesPayloadIsRefusedForTheFirstArgumentRead) {
  auto refused = prepare_call("files_rescan", Payload{std::nullopt, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `expectedProjectRoot` for command `files_rescan`: command files_rescan expected a value for key "
            "expectedProjectRoot but the IPC call used a bytes payload");
  EXPECT_TRUE(prepare_call("project_status", Payload{std::nullopt, true}));
}

TEST(CommandTable, PageKeysBecomeCamelCaseAtTheTopLevelOnly) {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"expected_project_root", "expectedProjectRoot"}, {"range_start_micros", "rangeStartMicros"},
      {"a_1b", "a1b"}, {"a__b", "a_B"}, {"a_B", "a_B"}, {"trailing_", "trailing_"}, {"plain", "plain"}};
  for (auto [in, out] : keys) EXPECT_EQ(camel_case_key(in), out) << in;
  const Value converted = camel_case_top_level(*json::parse(R"({"request": {"files_review_id": 1}, "on_progress": 2})"));
  EXPECT_EQ(json::compact(converted), R"({"onProgress":2,"request":{"files_review_id":1}})");
}

}  // namespace
}  // namespace corv::desktop
