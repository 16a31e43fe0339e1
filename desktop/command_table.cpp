// The command wrappers: one function per command of the table, each reading its arguments in the
// order of its row and preparing the call.

#include "desktop/command_table.h"

#include <array>
#include <functional>
#include <map>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "desktop/wrapper_kinds.h"

namespace corv::desktop {
namespace {

using json::Value;
using Prepared = std::expected<PreparedCall, std::string>;
using Perspective = Spelling<kMatrixPerspectives>;
using Metric = Spelling<kMatrixMetrics>;
using RankedMode = Spelling<kRankedSummaryModes>;
using MapMode = Spelling<kRecordsMapModes>;

// Propagates a refusal out of the wrapper; otherwise binds the read value.
#define CORV_READ(var, expr)                           \
  auto var##_read = (expr);                            \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// Writes a typed value as JSON. A value the writer cannot express becomes null instead of a
// refusal, so the wrapper still prepares its call.
template <class T>
Value to_json(const T& value) {
  auto written = json::to_value(value);
  return written ? std::move(*written) : Value();
}

// An argument the page left out becomes an explicit null, so the core object keeps its key: an
// absent limit gives {"limit": null}, while 20 gives {"limit": 20}. This overload is the more
// specialized one, so it wins for an optional.
template <class T>
Value to_json(const std::optional<T>& value) {
  return value ? to_json(*value) : Value();
}

// Builds a core call without text arguments. The name is copied, so the call does not depend on
// the caller's view, and std::nullopt means no argument value at all, which differs from a JSON
// null.
CoreCall core(Pool pool, std::string_view name, std::optional<Value> args) {
  return CoreCall{pool, std::string(name), std::move(args)};
}

// ---- Session wrappers ----

Prepared no_arguments(std::string_view name, Pool pool) { return core(pool, name, std::nullopt); }

// Reads run top to bottom and the first failing one returns, so the order of the three lines
// decides which refusal the page sees when several arguments are bad. The core gets
// expectedProjectRoot as expected_project_root.
Prepared files_set_included(const CallArgs& a) {
  CORV_READ(paths, a.required<std::vector<std::string>>("paths"));
  CORV_READ(included, a.required<bool>("included"));
  CORV_READ(root, a.required<std::string>("expectedProjectRoot"));
  return core(Pool::blocking, "files_set_included",
              Value{{"paths", paths}, {"included", included}, {"expected_project_root", root}});
}

Prepared settings_set(const CallArgs& a) {
  CORV_READ(settings, a.required_json("settings"));
  return core(Pool::worker, "settings_set", Value{{"settings", std::move(settings)}});
}

Prepared project_open(const CallArgs& a) {
  CORV_READ(path, a.required<std::string>("path"));
  CORV_READ(mode, a.optional<std::string>("mode"));
  return core(Pool::blocking, "project_open", Value{{"path", path}, {"mode", to_json(mode)}});
}

// Either or both arguments may be absent, and each absent one goes on as null, so the core sees
// the same two keys on every call.
Prepared records_query_cancel(const CallArgs& a) {
  CORV_READ(family, a.optional<std::string>("family"));
  CORV_READ(scope, a.optional<std::string>("scope"));
  return core(Pool::worker, "records_query_cancel", Value{{"family", to_json(family)}, {"scope", to_json(scope)}});
}

// The stored file's revision, asked for and checked only by callers that give these arguments: the
// core arguments of the others stay as they were.
std::expected<Value, std::string> with_revision_args(const CallArgs& a, Value args, bool checks) {
  // The test below is for presence, not truth: withRevision false is still forwarded as false, and
  // only an absent one leaves the key out. Writing null instead would change the argument object
  // of callers that do not send it.
  CORV_READ(with_revision, a.optional<bool>("withRevision"));
  if (with_revision) args["with_revision"] = *with_revision;
  if (!checks) return args;
  CORV_READ(revision, a.optional<std::string>("expectedRevision"));
  if (revision) args["expected_revision"] = *revision;
  return args;
}

// The root is put in first and the helper then adds with_revision if it was given, so a call
// without arguments yields {"expected_project_root": null}. Passing false for checks means
// expectedRevision is not even read.
Prepared metadata_get(const CallArgs& a) {
  CORV_READ(root, a.optional<std::string>("expectedProjectRoot"));
  CORV_READ(args, with_revision_args(a, Value{{"expected_project_root", to_json(root)}}, false));
  return core(Pool::blocking, "metadata_get", std::move(args));
}

// The arguments beside the document, read in the window's order under the core's names.
std::expected<Value, std::string> metadata_set_options(const CallArgs& a, Value args) {
  // Both forms of metadata_set come through here: args already holds the document in the value
  // form and is an empty object in the text form. Sharing these reads keeps their checks and the
  // order of their refusals equal.
  CORV_READ(root, a.optional<std::string>("expectedProjectRoot"));
  args["expected_project_root"] = to_json(root);
  // Despite its name, with_revision is the whole argument object from here on: args is moved into
  // the helper and must not be used afterwards.
  CORV_READ(with_revision, with_revision_args(a, std::move(args), true));
  CORV_READ(omit, a.optional<bool>("omitUnchangedMetadata"));
  if (omit) with_revision["omit_unchanged_metadata"] = *omit;
  return with_revision;
}

// The arguments as the page wrote them, in text: the document goes on unread (it is read once, by the
// core route); the other members, small values, are read and checked as the value form reads them,
// so a refusal is worded alike and comes before the core runs. Members are matched by their camelCase
// key, as the value form matches them (a repeated one by its last value); others are ignored.
Prepared metadata_set_from_text(const CallArgs& a, std::string_view text) {
  // Splits the root object into members with their raw text. Text that cannot be split is refused
  // under the metadata argument, as there is no single member to blame.
  auto members = json::root_member_texts(text);
  if (!members) return std::unexpected(a.refusal("metadata", members.error().display()));
  // Holds only a view of the member's text, so members and the payload text have to live until the
  // document is appended below.
  std::optional<std::string_view> document;
  // Collects the small members as an ordinary payload, so that the value-form reader can be run
  // over them.
  Payload others{Value::object()};
  for (const auto& member : *members) {
    std::string key = camel_case_key(member.key);
    if (key == "metadata") {
      document = member.text;
    } else if (key == "expectedProjectRoot" || key == "withRevision" || key == "expectedRevision" ||
               key == "omitUnchangedMetadata") {
      // Only these four members are parsed into values; one that does not parse is refused under
      // its own key. Assigning by key is what lets a later duplicate replace an earlier one.
      auto value = json::parse(member.text);
      if (!value) return std::unexpected(a.refusal(key, value.error().display()));
      (*others.value)[key] = std::move(*value);
    }
  }
  // Checked before the options are read, so a call that lacks the document and also has a mistyped
  // option is refused for the document, as in the value form, where metadata is read first.
  if (!document) return std::unexpected(a.refusal("metadata", "command metadata_set missing required key metadata"));
  CORV_READ(options, metadata_set_options(CallArgs("metadata_set", others), Value::object()));
  // Joins the core object by hand around the untouched document. A document {"a":1} with
  // withRevision true and no root gives
  // {"metadata":{"a":1},"expected_project_root":null,"with_revision":true}. A comma can precede
  // each option because metadata stands first, and the options hold no metadata key that would
  // repeat it.
  std::string args = "{\"metadata\":";
  args += *document;
  for (const auto& [key, value] : options.items()) {
    args += ',';
    json::append_string(args, key);
    args += ':';
    args += json::compact(value);
  }
  args += '}';
  return CoreCall{Pool::blocking, "metadata_set", std::nullopt, std::move(args)};
}

// The payload's form picks the path: text goes to the splicing wrapper above, a parsed value
// through the ordinary reads. Both end in a blocking call to the same core command with the same
// option keys.
Prepared metadata_set(const CallArgs& a) {
  if (a.text()) return metadata_set_from_text(a, *a.text());
  CORV_READ(metadata, a.required_json("metadata"));
  CORV_READ(args, metadata_set_options(a, Value{{"metadata", std::move(metadata)}}));
  return core(Pool::blocking, "metadata_set", std::move(args));
}

// ---- Query wrappers ----

Prepared blocking(std::string_view name, Value args) { return core(Pool::blocking, name, std::move(args)); }

// Missing optionals are not treated alike: the bucket origin falls back to 0, while the two
// include flags and the scope become null. The scope is read as plain JSON, so unlike in
// detail_matrix it gets no typed read here.
Prepared density_histogram(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(width, a.required<std::int64_t>("bucketWidthMicros"));
  CORV_READ(origin, a.optional<std::int64_t>("bucketOriginMicros"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  CORV_READ(scope, a.optional<Value>("transmitterScope"));
  return blocking("density_histogram", Value{{"range_start_micros", start},
                                             {"range_end_micros", end},
                                             {"bucket_width_micros", width},
                                             {"bucket_origin_micros", origin.value_or(0)},
                                             {"include_received_detections", to_json(received)},
                                             {"include_self_transmissions", to_json(self)},
                                             {"transmitter_scope", scope.value_or(Value())}});
}

Prepared receiver_diagnostics(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(serial, a.optional<std::string>("serial"));
  CORV_READ(aggregate, a.optional<bool>("includeAggregate"));
  return blocking("receiver_diagnostics", Value{{"range_start_micros", start},
                                                {"range_end_micros", end},
                                                {"serial", to_json(serial)},
                                                {"include_aggregate", to_json(aggregate)}});
}

// The bucket origin is required here, whereas density_histogram defaults it to 0. perspective and
// metric are read as the Spelling types aliased above and passed on by their name member.
Prepared detail_matrix(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(width, a.required<std::int64_t>("bucketWidthMicros"));
  CORV_READ(origin, a.required<std::int64_t>("bucketOriginMicros"));
  CORV_READ(perspective, a.required<Perspective>("perspective"));
  CORV_READ(metric, a.required<Metric>("metric"));
  // Read as a TransmitterScope and written back to JSON, so what the core receives is the typed
  // value's own form, not the page's object as it came.
  CORV_READ(scope, a.optional<TransmitterScope>("transmitterScope"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  CORV_READ(cells, a.optional<bool>("includeCells"));
  CORV_READ(rows, a.optional<bool>("includeRows"));
  return blocking("detail_matrix", Value{{"range_start_micros", start},
                                         {"range_end_micros", end},
                                         {"bucket_width_micros", width},
                                         {"bucket_origin_micros", origin},
                                         {"perspective", perspective.name},
                                         {"metric", metric.name},
                                         {"transmitter_scope", to_json(scope)},
                                         {"include_received_detections", to_json(received)},
                                         {"include_self_transmissions", to_json(self)},
                                         {"include_cells", to_json(cells)},
                                         {"include_rows", to_json(rows)}});
}

Prepared detail_matrix_rows(const CallArgs& a) {
  CORV_READ(perspective, a.required<Perspective>("perspective"));
  CORV_READ(scope, a.optional<TransmitterScope>("transmitterScope"));
  return blocking("detail_matrix_rows", Value{{"perspective", perspective.name}, {"transmitter_scope", to_json(scope)}});
}

Prepared range_summary(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(scope, a.optional<TransmitterScope>("transmitterScope"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  return blocking("range_summary", Value{{"range_start_micros", start},
                                         {"range_end_micros", end},
                                         {"transmitter_scope", to_json(scope)},
                                         {"include_received_detections", to_json(received)},
                                         {"include_self_transmissions", to_json(self)}});
}

// limit and offset are read as 32-bit unsigned numbers and get no default here: leaving them out
// sends null under both keys, so this wrapper does not decide the paging.
Prepared ranked_summary(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(mode, a.required<RankedMode>("mode"));
  CORV_READ(scope, a.optional<TransmitterScope>("transmitterScope"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  CORV_READ(limit, a.optional<std::uint32_t>("limit"));
  CORV_READ(offset, a.optional<std::uint32_t>("offset"));
  return blocking("ranked_summary", Value{{"range_start_micros", start},
                                          {"range_end_micros", end},
                                          {"mode", mode.name},
                                          {"transmitter_scope", to_json(scope)},
                                          {"include_received_detections", to_json(received)},
                                          {"include_self_transmissions", to_json(self)},
                                          {"limit", to_json(limit)},
                                          {"offset", to_json(offset)}});
}

Prepared det_window(const CallArgs& a) {
  CORV_READ(cursor, a.required<std::int64_t>("cursorMicros"));
  CORV_READ(window, a.required<std::int64_t>("windowMicros"));
  CORV_READ(exact, a.optional<bool>("exactCount"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  CORV_READ(scope, a.optional<Value>("transmitterScope"));
  CORV_READ(metadata, a.optional<bool>("includeMetadata"));
  return blocking("det_window", Value{{"cursor_micros", cursor},
                                      {"window_micros", window},
                                      {"exact_count", to_json(exact)},
                                      {"include_received_detections", to_json(received)},
                                      {"include_self_transmissions", to_json(self)},
                                      {"transmitter_scope", scope.value_or(Value())},
                                      {"include_metadata", to_json(metadata)}});
}

// The page's keys are startMicros and endMicros here, not rangeStartMicros and rangeEndMicros as
// in det_id_summary. The core keys differ in the same way, so the two wrappers' reads are not
// interchangeable.
Prepared det_range_summary(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("startMicros"));
  CORV_READ(end, a.required<std::int64_t>("endMicros"));
  return blocking("det_range_summary", Value{{"start_micros", start}, {"end_micros", end}});
}

Prepared det_id_summary(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  CORV_READ(scope, a.optional<Value>("transmitterScope"));
  return blocking("det_id_summary", Value{{"range_start_micros", start},
                                          {"range_end_micros", end},
                                          {"include_received_detections", to_json(received)},
                                          {"include_self_transmissions", to_json(self)},
                                          {"transmitter_scope", scope.value_or(Value())}});
}

Prepared bin_detail(const CallArgs& a) {
  CORV_READ(perspective, a.required<Perspective>("perspective"));
  CORV_READ(row, a.required<std::string>("rowId"));
  CORV_READ(start, a.required<std::int64_t>("startMicros"));
  CORV_READ(end, a.required<std::int64_t>("endMicros"));
  CORV_READ(scope, a.optional<TransmitterScope>("transmitterScope"));
  CORV_READ(received, a.optional<bool>("includeReceivedDetections"));
  CORV_READ(self, a.optional<bool>("includeSelfTransmissions"));
  return blocking("bin_detail", Value{{"perspective", perspective.name},
                                      {"row_id", row},
                                      {"start_micros", start},
                                      {"end_micros", end},
                                      {"transmitter_scope", to_json(scope)},
                                      {"include_received_detections", to_json(received)},
                                      {"include_self_transmissions", to_json(self)}});
}

Prepared event_markers(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  return blocking("event_markers", Value{{"range_start_micros", start}, {"range_end_micros", end}});
}

// The scope is required here, while the other query wrappers that take one accept its absence. The
// neighbour distance is read as a floating-point number and may be left out, which sends null.
Prepared records_map(const CallArgs& a) {
  CORV_READ(start, a.required<std::int64_t>("rangeStartMicros"));
  CORV_READ(end, a.required<std::int64_t>("rangeEndMicros"));
  CORV_READ(mode, a.required<MapMode>("mode"));
  CORV_READ(distance, a.optional<double>("neighborDistanceMeters"));
  CORV_READ(scope, a.required<TransmitterScope>("transmitterScope"));
  return blocking("records_map", Value{{"range_start_micros", start},
                                       {"range_end_micros", end},
                                       {"mode", mode.name},
                                       {"neighbor_distance_meters", to_json(distance)},
                                       {"transmitter_scope", to_json(scope)}});
}

// ---- Metadata wrappers that leave the workers ----

Prepared metadata_find_devices_from_logs(const CallArgs& a) {
  // A missing apply is sent as false, not null, so the core gets a boolean for it on every call.
  // The detection count, the root and the build id go on as null when absent.
  CORV_READ(count, a.optional<std::uint64_t>("minExternalDetectionCount"));
  CORV_READ(apply, a.optional<bool>("apply"));
  CORV_READ(root, a.optional<std::string>("expectedProjectRoot"));
  CORV_READ(build, a.optional<std::string>("expectedRecordsBuildId"));
  CORV_READ(args, with_revision_args(a,
                                     Value{{"min_external_detection_count", to_json(count)},
                                           {"apply", apply.value_or(false)},
                                           {"expected_project_root", to_json(root)},
                                           {"expected_records_build_id", to_json(build)}},
                                     false));
  return blocking("metadata_find_devices_from_logs", std::move(args));
}

// A missing root stays an empty optional here instead of becoming a JSON null, and a missing
// withRevision becomes false, because this call carries plain fields and no core argument object.
Prepared tag_sheet_picker(const CallArgs& a) {
  CORV_READ(root, a.optional<std::string>("expectedProjectRoot"));
  CORV_READ(with_revision, a.optional<bool>("withRevision"));
  return TagSheetPickerCall{std::move(root), with_revision.value_or(false)};
}

// ---- Long jobs ----

Prepared project_sync_apply(const CallArgs& a) {
  // The progress channel is read first, so a call with both a missing channel and a malformed
  // request is refused for the channel. The prepared call keeps just the channel's id.
  CORV_READ(channel, a.required<ChannelRef>("onProgress"));
  CORV_READ(request, a.optional<ShellSyncApplyArgs>("request"));
  // Left empty when the page sends no request, so the job gets no argument value; calling to_json
  // on the optional itself would produce a null value instead.
  std::optional<Value> args;
  if (request) args = to_json(*request);
  return SyncApplyCall{channel.id, std::move(args)};
}

Prepared files_rescan(const CallArgs& a) {
  CORV_READ(root, a.required<std::string>("expectedProjectRoot"));
  CORV_READ(channel, a.required<ChannelRef>("onProgress"));
  return RescanCall{channel.id, std::move(root)};
}

// ---- The shell's own services ----

Prepared instrumentation_record(const CallArgs& a) {
  // The doubled braces build the FrontendEvent inside the call struct in its field order: target,
  // name, payload. Swapping the two string fields in the struct would still compile and would
  // exchange their contents.
  CORV_READ(event, a.required<FrontendInstrumentationEvent>("event"));
  return InstrumentationRecordCall{{std::move(event.target), std::move(event.name), std::move(event.payload)}};
}

Prepared instrumentation_set_enabled(const CallArgs& a) {
  CORV_READ(enabled, a.required<bool>("enabled"));
  CORV_READ(label, a.optional<std::string>("sessionLabel"));
  return InstrumentationSetEnabledCall{enabled, std::move(label)};
}

Prepared legal_document_save(const CallArgs& a) {
  CORV_READ(name, a.required<std::string>("suggestedFilename"));
  CORV_READ(contents, a.required<std::string>("contents"));
  return LegalSaveCall{std::move(name), std::move(contents)};
}

// The result is taken as JSON with no typed read, so its shape is left to whoever handles the
// call.
Prepared media_campaign_finish(const CallArgs& a) {
  CORV_READ(result, a.required_json("result"));
  return CampaignFinishCall{std::move(result)};
}

#undef CORV_READ

using Wrapper = std::function<Prepared(const CallArgs&)>;

// Maps each command name to its wrapper. The keys must cover the names in kShellCommands: a row
// without an entry here would be found by find_shell_command yet refused by prepare_call. The map
// is built on first use, and its string_view keys are literals, so they stay valid.
const std::map<std::string_view, Wrapper>& wrappers() {
  static const std::map<std::string_view, Wrapper> table = {
      {"application_quit", [](const CallArgs&) -> Prepared { return QuitCall{}; }},
      {"media_campaign_context", [](const CallArgs&) -> Prepared { return CampaignContextCall{}; }},
      {"media_campaign_finish", media_campaign_finish},
      {"files_list", [](const CallArgs&) { return no_arguments("files_list", Pool::blocking); }},
      {"files_set_included", files_set_included},
      {"settings_get", [](const CallArgs&) { return no_arguments("settings_get", Pool::worker); }},
      {"settings_set", settings_set},
      {"project_open", project_open},
      {"project_close", [](const CallArgs&) { return no_arguments("project_close", Pool::blocking); }},
      {"project_status", [](const CallArgs&) { return no_arguments("project_status", Pool::worker); }},
      {"project_history_get", [](const CallArgs&) { return no_arguments("project_history_get", Pool::worker); }},
      {"load_status", [](const CallArgs&) { return no_arguments("load_status", Pool::blocking); }},
      {"records_query_cancel", records_query_cancel},
      {"metadata_get", metadata_get},
      {"metadata_set", metadata_set},
      {"density_histogram", density_histogram},
      {"receiver_diagnostics", receiver_diagnostics},
      {"detail_matrix", detail_matrix},
      {"detail_matrix_rows", detail_matrix_rows},
      {"dataset_time_extent", [](const CallArgs&) { return no_arguments("dataset_time_extent", Pool::blocking); }},
      {"range_summary", range_summary},
      {"ranked_summary", ranked_summary},
      {"det_window", det_window},
      {"det_range_summary", det_range_summary},
      {"det_id_summary", det_id_summary},
      {"bin_detail", bin_detail},
      {"event_markers", event_markers},
      {"records_map", records_map},
      {"metadata_find_devices_from_logs", metadata_find_devices_from_logs},
      {"metadata_import_tag_sheet_from_picker", tag_sheet_picker},
      {"project_sync_apply", project_sync_apply},
      {"files_rescan", files_rescan},
      {"instrumentation_status", [](const CallArgs&) -> Prepared { return InstrumentationStatusCall{}; }},
      {"instrumentation_record", instrumentation_record},
      {"instrumentation_set_enabled", instrumentation_set_enabled},
      {"legal_document_save", legal_document_save},
  };
  return table;
}

}  // namespace

// A linear scan over the 36 rows. The row is returned by copy, so the caller holds no pointer into
// the table.
std::optional<ShellCommand> find_shell_command(std::string_view name) {
  for (const auto& row : kShellCommands) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

// Has to agree with the wrappers: metadata_set is the one that looks at CallArgs::text(), and the
// others read their arguments as values.
bool takes_args_text(std::string_view command) { return command == "metadata_set"; }

// Looks the name up and runs its wrapper on a temporary CallArgs over the caller's payload. The
// prepared call holds strings and values of its own, not views, so it does not lean on that
// temporary. A name outside the map, such as "x", gives "Command x not found".
std::expected<PreparedCall, std::string> prepare_call(std::string_view command, const Payload& payload) {
  auto found = wrappers().find(command);
  if (found == wrappers().end()) return std::unexpected("Command " + std::string(command) + " not found");
  return found->second(CallArgs(command, payload));
}

}  // namespace corv::desktop
