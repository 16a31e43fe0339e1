/*
 * Holds requests and answers as plain value records, then maps them to JSON in the corv::json
 * specialisations in the second half. A Record specialisation pairs key text with member pointers
 * and an Enum specialisation pairs values with their text, so the mapping is data rather than code
 * per type. A request is an Args record and its answer is the Result record of the same stem,
 * whose static empty() helper, where there is one, starts from the request. A new member therefore
 * takes two edits, one in the struct and one in its fields tuple. The enum tables also feed the
 * text functions.
 */
#pragma once

// The argument and answer records of the detail matrix and its rows, the range and ranked
// summaries, the bin detail and the records map, with their JSON descriptions, and the answers the
// queries give when there is nothing to query.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/records_query/query_payloads.h"
#include "core/records_query/records_queries.h"

namespace corv::records_matrix {

using payloads::EventMarker;
using payloads::TransmitterIdScopeArgs;
using records_read_duckdb::EventCount;

// Selects what a matrix row stands for. is_metadata_perspective answers false for receiver_serial
// and transmitter_id and true for the other four. A new enumerator also needs an entry in the Enum
// table below, or perspective_text returns an empty view for it.
enum class MatrixPerspective {
  receiver_serial,
  receiver_station,
  transmitter_id,
  transmitter_serial,
  transmitter_station,
  transmitter_animal,
};
// Chosen in DetailMatrixArgs and echoed in DetailMatrixResult. One metric is a rate and the others
// are counts, and the double in DetailMatrixCell::value can hold either kind.
enum class MatrixMetric {
  detection_count,
  detection_rate_per_hour,
  distinct_transmitter_id_count,
  distinct_receiver_serial_count,
};
// Shares two spellings with MatrixPerspective but is a separate type, so one cannot be passed for
// the other without a cast.
enum class RankedSummaryMode { transmitter_id, receiver_serial, events };
// Has no text function like the three declared below; its spellings are found in its Enum table.
enum class RecordsMapMode { synctag_performance, animal_detections };

// The text functions are declared here and defined in the source file because the Enum
// specialisations they read come later in this header. Code that instantiated json::Enum for these
// types before that point would make the program ill-formed. A value outside the table gives an
// empty view, so callers must be ready for empty text.
std::string_view perspective_text(MatrixPerspective perspective);
std::string_view metric_text(MatrixMetric metric);
std::string_view mode_text(RankedSummaryMode mode);
// Whether the perspective's rows come from the deployment metadata.
bool is_metadata_perspective(MatrixPerspective perspective);

// ---- Arguments ----

struct DetailMatrixArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  // Starts at 0, which is no usable width, so a request built in code has to set it before
  // anything divides by it.
  std::int64_t bucket_width_micros = 0;
  std::int64_t bucket_origin_micros = 0;
  MatrixPerspective perspective = MatrixPerspective::receiver_serial;
  MatrixMetric metric = MatrixMetric::detection_count;
  // Unset is a different state from a scope record that is present. The query builders take the
  // scope as a separate ScopeIds argument, so it has to be turned into ids before they are called.
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
  // The optional flags have three states: unset, false and true. Testing the optional itself asks
  // whether a value was given, not whether it is true, so the reader of a flag must choose a
  // default for the unset case, for example with value_or.
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
  std::optional<bool> include_cells;
  std::optional<bool> include_rows;
};

// Has no time range, metric or buckets. resolve_visible_rows likewise works from a perspective and
// a scope without a period.
struct DetailMatrixRowsArgs {
  MatrixPerspective perspective = MatrixPerspective::receiver_serial;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
};

// Has no perspective or metric, because the answer is one fixed set of totals for the range rather
// than a table of rows.
struct RangeSummaryArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
};

struct RankedSummaryArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  RankedSummaryMode mode = RankedSummaryMode::transmitter_id;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
  // Both paging members are optional here, while query_ranked_summary takes a plain page_size and
  // offset, so each needs a concrete number before that call. An explicit 0 is distinct from
  // unset.
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

// Picks one matrix row and one span of time. What row_id identifies depends on perspective, so the
// two must be kept together.
struct BinDetailArgs {
  MatrixPerspective perspective = MatrixPerspective::receiver_serial;
  std::string row_id;
  std::int64_t start_micros = 0;
  // The end is exclusive where events are read: query_bin_detail_events works on [start, end), so
  // for a bin from 0 to 60,000,000 an event at exactly 60,000,000 falls outside.
  std::int64_t end_micros = 0;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
};

struct RecordsMapArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  RecordsMapMode mode = RecordsMapMode::synctag_performance;
  // May be unset here, but the member of the same name in RecordsMapResult is a plain double, so
  // building the answer needs a number for it.
  std::optional<double> neighbor_distance_meters;
  // Not optional, unlike the scope in the other argument records: a map request always holds a
  // scope record, and there is no unset state to test for.
  TransmitterIdScopeArgs transmitter_scope;
};

// ---- Answers ----

struct DetailMatrixCell {
  // Refers to a row by number, whereas MatrixCellRow on the query side carries row_id text.
  // Building the answer therefore means translating ids into indices, and reordering the rows
  // afterwards would make the indices point elsewhere.
  std::uint32_t row_index = 0;
  std::int64_t start_micros = 0;
  // A double, so fractional rates fit; the counts stay beside it as integers.
  double value = 0;
  std::uint64_t detection_count = 0;
  std::uint64_t distinct_count = 0;

  // Compares member by member, with value compared exactly: two rates that differ in the last bit
  // make the cells unequal, and a NaN makes a cell unequal even to itself.
  bool operator==(const DetailMatrixCell&) const = default;
};

struct DetailMatrixResult {
  // Starts true and empty() leaves it so, which means an answer without cells still reports itself
  // as loaded. Code that wants to say otherwise must clear it; the other answer records start the
  // same way.
  bool loaded = true;
  // The initialisers matter because empty() creates the record as a plain local and sets some
  // members; without them the remaining numbers and flags would be indeterminate.
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::int64_t bucket_width_micros = 0;
  std::int64_t bucket_origin_micros = 0;
  MatrixPerspective perspective = MatrixPerspective::receiver_serial;
  MatrixMetric metric = MatrixMetric::detection_count;
  // Stored apart from rows, and nothing in the struct ties the two together. empty() given three
  // rows sets it to 3; code that fills rows itself must set the count as well.
  std::uint64_t row_count = 0;
  bool rows_truncated = false;
  // Stays 0 in empty(). On the query side MatrixCellsResult holds at most kCellLimit (250,000)
  // cells and reports a cut in its own truncated flag.
  std::uint64_t cell_count = 0;
  bool cells_truncated = false;
  std::vector<std::string> rows;
  std::vector<DetailMatrixCell> cells;

  // The answer with the request echoed, `rows` and their number, no cells.
  static DetailMatrixResult empty(const DetailMatrixArgs& request, std::vector<std::string> rows = {});
};

// Has no empty() helper, so whoever builds it must copy the perspective from the request;
// otherwise it reads receiver_serial.
struct DetailMatrixRowsResult {
  bool loaded = true;
  MatrixPerspective perspective = MatrixPerspective::receiver_serial;
  std::uint64_t row_count = 0;
  bool rows_truncated = false;
  std::vector<std::string> rows;
};

struct RangeSummaryResult {
  bool loaded = true;
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::uint64_t total_detections = 0;
  // Inside this struct's member functions the name hides the free function
  // detection_rate_per_hour, so a call from there would need the records_matrix:: qualifier. The
  // same holds in BinDetailResult.
  double detection_rate_per_hour = 0;
  std::uint64_t distinct_transmitter_ids = 0;
  std::uint64_t distinct_receiver_serials = 0;
  std::vector<EventCount> event_counts;

  // Copies the two range bounds. The totals and the rate stay 0 and event_counts stays empty; the
  // scope and the include flags have no place in the answer.
  static RangeSummaryResult empty(const RangeSummaryArgs& request);
};

// Used both for ranked summary rows and for the top_entities of a bin, so a change here alters
// both answers.
struct RankedSummaryRow {
  std::string id;
  std::uint64_t count = 0;
  bool receiver_builtin = false;

  // receiver_builtin takes part too, so rows with the same id and count but different flags are
  // unequal.
  bool operator==(const RankedSummaryRow&) const = default;
};

struct RankedSummaryResult {
  bool loaded = true;
  RankedSummaryMode mode = RankedSummaryMode::transmitter_id;
  std::vector<RankedSummaryRow> rows;
  // The struct does not tie this to rows.size(), and a request can ask for a page through limit
  // and offset, so readers should not take one for the other.
  std::uint64_t row_count = 0;
  std::uint64_t total_count = 0;

  // Echoes the mode alone, since the answer has no members for the range, limit or offset; a
  // caller that needs those must keep the request.
  static RankedSummaryResult empty(const RankedSummaryArgs& request);
};

struct BinDetailResult {
  bool loaded = true;
  MatrixPerspective perspective = MatrixPerspective::receiver_serial;
  std::string row_id;
  std::int64_t start_micros = 0;
  std::int64_t end_micros = 0;
  std::uint64_t detection_count = 0;
  double detection_rate_per_hour = 0;
  std::uint64_t distinct_opposite_count = 0;
  // BinDetailOutput on the query side caps its list at 10 and, unlike for events, has no flag to
  // tell that more existed.
  std::vector<RankedSummaryRow> top_entities;
  // Needed because a full list does not show whether it was cut. query_bin_detail_events reads up
  // to 201 events per table and keeps 200, so with 200 held the flag is false and with 201 it is
  // true.
  bool events_truncated = false;
  std::vector<EventMarker> events;

  // Takes the perspective, row and span from the request, so the answer for a bin without data
  // still identifies that bin.
  static BinDetailResult empty(const BinDetailArgs& request);
};

// All zeros is a valid position, so the lack of bounds is expressed by the optional in
// RecordsMapResult and not by a zero box.
struct RecordsMapViewportBounds {
  double min_latitude = 0;
  double min_longitude = 0;
  double max_latitude = 0;
  double max_longitude = 0;
};
struct RecordsMapStation {
  std::string name;
  double latitude = 0;
  double longitude = 0;
};
// Carries station text and a distance but no coordinates. Positions are held in RecordsMapStation,
// so placing a link on a map needs both ends looked up there.
struct RecordsMapSynctagLink {
  std::string id;
  std::string source_station;
  std::string target_station;
  double distance_meters = 0;
  std::uint64_t count = 0;
  double rate_per_hour = 0;
};
// Like a link, it has a station name without a position.
struct RecordsMapAnimalReceiver {
  std::string station_name;
  std::uint64_t count = 0;
  double rate_per_hour = 0;
};
struct RecordsMapSynctagSummary {
  std::uint64_t link_count = 0;
  double max_rate_per_hour = 0;
};
// Has a total rate beside the maximum, which the synctag summary does not.
struct RecordsMapAnimalSummary {
  std::uint64_t receiver_count = 0;
  double total_rate_per_hour = 0;
  double max_rate_per_hour = 0;
};
// Has room for both map modes and no member that says which one was asked for, so a reader has to
// know the mode from the request. Lists and summaries that are not filled keep their empty or zero
// defaults. There is no empty() helper, so the range must be copied in by the code that builds the
// answer.
struct RecordsMapResult {
  bool loaded = true;
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  double neighbor_distance_meters = 0;
  std::optional<RecordsMapViewportBounds> viewport_bounds;
  std::vector<RecordsMapStation> stations;
  std::vector<RecordsMapSynctagLink> synctag_links;
  std::vector<RecordsMapAnimalReceiver> animal_receivers;
  RecordsMapSynctagSummary synctag_summary;
  RecordsMapAnimalSummary animal_summary;
  bool synctag_links_truncated = false;
  bool animal_receivers_truncated = false;
  std::uint64_t total_rows = 0;
  std::uint64_t mapped_rows = 0;
  std::string aggregation_source;
  // The optional keeps no reason apart from an empty reason text; aggregation_source above is a
  // plain string and cannot make that distinction.
  std::optional<std::string> hour_rollup_fallback_reason;
};

// count / (span / 1 h) in double precision; 0 when the span is below 1 µs.
double detection_rate_per_hour(std::uint64_t count, std::int64_t start, std::int64_t end);

}  // namespace corv::records_matrix

namespace corv::json {

// A source file that uses json::Enum for this type must include this header, since the general
// template would be picked without it.
template <>
struct Enum<records_matrix::MatrixPerspective> {
  using E = records_matrix::MatrixPerspective;
  // Element type and length are deduced from the list, so a new variant needs no size change. If a
  // value were listed twice, enum_text would return the first name.
  static constexpr std::array variants = {
      variant("receiver_serial", E::receiver_serial),         variant("receiver_station", E::receiver_station),
      variant("transmitter_id", E::transmitter_id),           variant("transmitter_serial", E::transmitter_serial),
      variant("transmitter_station", E::transmitter_station), variant("transmitter_animal", E::transmitter_animal)};
};
template <>
struct Enum<records_matrix::MatrixMetric> {
  using E = records_matrix::MatrixMetric;
  // The strings are both the JSON spellings and what metric_text returns, so renaming one changes
  // both. The enumerators themselves can be renamed without affecting either.
  static constexpr std::array variants = {
      variant("detection_count", E::detection_count), variant("detection_rate_per_hour", E::detection_rate_per_hour),
      variant("distinct_transmitter_id_count", E::distinct_transmitter_id_count),
      variant("distinct_receiver_serial_count", E::distinct_receiver_serial_count)};
};
template <>
struct Enum<records_matrix::RankedSummaryMode> {
  using E = records_matrix::RankedSummaryMode;
  // Two of these texts also occur in the perspective table. They do not clash, because the table
  // is selected by enum type.
  static constexpr std::array variants = {variant("transmitter_id", E::transmitter_id),
                                          variant("receiver_serial", E::receiver_serial), variant("events", E::events)};
};
template <>
struct Enum<records_matrix::RecordsMapMode> {
  using E = records_matrix::RecordsMapMode;
  static constexpr std::array variants = {variant("synctag_performance", E::synctag_performance),
                                          variant("animal_detections", E::animal_detections)};
};

// Keys and member pointers are matched by hand. Swapping two members of the same type, such as
// range_start_micros and range_end_micros, would still compile and would silently exchange their
// values.
template <>
struct Record<records_matrix::DetailMatrixArgs> {
  using T = records_matrix::DetailMatrixArgs;
  static constexpr std::string_view name = "DetailMatrixArgs";
  // Selects the policy for keys that the tuple does not name. The records below use the same
  // setting but state it separately, so a change of policy has to be repeated in each of them.
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // A tuple rather than an array, because the member pointers differ in type: integers, enums,
  // optional flags and an optional scope.
  static constexpr auto fields = std::tuple{
      field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
      field("bucket_width_micros", &T::bucket_width_micros), field("bucket_origin_micros", &T::bucket_origin_micros),
      field("perspective", &T::perspective), field("metric", &T::metric),
      field("transmitter_scope", &T::transmitter_scope),
      field("include_received_detections", &T::include_received_detections),
      field("include_self_transmissions", &T::include_self_transmissions), field("include_cells", &T::include_cells),
      field("include_rows", &T::include_rows)};
};
template <>
struct Record<records_matrix::DetailMatrixRowsArgs> {
  using T = records_matrix::DetailMatrixRowsArgs;
  static constexpr std::string_view name = "DetailMatrixRowsArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("perspective", &T::perspective), field("transmitter_scope", &T::transmitter_scope)};
};
template <>
struct Record<records_matrix::RangeSummaryArgs> {
  using T = records_matrix::RangeSummaryArgs;
  static constexpr std::string_view name = "RangeSummaryArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
                 field("transmitter_scope", &T::transmitter_scope),
                 field("include_received_detections", &T::include_received_detections),
                 field("include_self_transmissions", &T::include_self_transmissions)};
};
template <>
struct Record<records_matrix::RankedSummaryArgs> {
  using T = records_matrix::RankedSummaryArgs;
  static constexpr std::string_view name = "RankedSummaryArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // limit and offset are listed like the plain members; that they may be unset is expressed by the
  // member's own type and not in the call to field.
  static constexpr auto fields = std::tuple{
      field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
      field("mode", &T::mode), field("transmitter_scope", &T::transmitter_scope),
      field("include_received_detections", &T::include_received_detections),
      field("include_self_transmissions", &T::include_self_transmissions), field("limit", &T::limit),
      field("offset", &T::offset)};
};
template <>
struct Record<records_matrix::BinDetailArgs> {
  using T = records_matrix::BinDetailArgs;
  static constexpr std::string_view name = "BinDetailArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("perspective", &T::perspective), field("row_id", &T::row_id),
                 field("start_micros", &T::start_micros), field("end_micros", &T::end_micros),
                 field("transmitter_scope", &T::transmitter_scope),
                 field("include_received_detections", &T::include_received_detections),
                 field("include_self_transmissions", &T::include_self_transmissions)};
};
template <>
struct Record<records_matrix::RecordsMapArgs> {
  using T = records_matrix::RecordsMapArgs;
  static constexpr std::string_view name = "RecordsMapArgs";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // transmitter_scope uses the same key as in the other requests, but its member is not an
  // optional here, so the two kinds of request differ in type under one name.
  static constexpr auto fields =
      std::tuple{field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
                 field("mode", &T::mode), field("neighbor_distance_meters", &T::neighbor_distance_meters),
                 field("transmitter_scope", &T::transmitter_scope)};
};

// Describes a type that belongs to records_read_duckdb. Code that needs this mapping must include
// this header, and a second specialisation in another header would be a redefinition wherever both
// are included.
template <>
struct Record<records_read_duckdb::EventCount> {
  using T = records_read_duckdb::EventCount;
  static constexpr std::string_view name = "EventCount";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("event_type", &T::event_type), field("count", &T::count)};
};

template <>
struct Record<records_matrix::DetailMatrixCell> {
  using T = records_matrix::DetailMatrixCell;
  static constexpr std::string_view name = "DetailMatrixCell";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // row_index is given as a number, so a reader needs the rows of the same answer to find out
  // which row a cell belongs to.
  static constexpr auto fields =
      std::tuple{field("row_index", &T::row_index), field("start_micros", &T::start_micros),
                 field("value", &T::value), field("detection_count", &T::detection_count),
                 field("distinct_count", &T::distinct_count)};
};
template <>
struct Record<records_matrix::DetailMatrixResult> {
  using T = records_matrix::DetailMatrixResult;
  static constexpr std::string_view name = "DetailMatrixResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // cells is a list of nested records, whose keys are defined in the DetailMatrixCell description
  // above.
  static constexpr auto fields = std::tuple{
      field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
      field("range_end_micros", &T::range_end_micros), field("bucket_width_micros", &T::bucket_width_micros),
      field("bucket_origin_micros", &T::bucket_origin_micros), field("perspective", &T::perspective),
      field("metric", &T::metric), field("row_count", &T::row_count), field("rows_truncated", &T::rows_truncated),
      field("cell_count", &T::cell_count), field("cells_truncated", &T::cells_truncated), field("rows", &T::rows),
      field("cells", &T::cells)};
};
template <>
struct Record<records_matrix::DetailMatrixRowsResult> {
  using T = records_matrix::DetailMatrixRowsResult;
  static constexpr std::string_view name = "DetailMatrixRowsResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("loaded", &T::loaded), field("perspective", &T::perspective), field("row_count", &T::row_count),
                 field("rows_truncated", &T::rows_truncated), field("rows", &T::rows)};
};
template <>
struct Record<records_matrix::RangeSummaryResult> {
  using T = records_matrix::RangeSummaryResult;
  static constexpr std::string_view name = "RangeSummaryResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // event_counts is a list of EventCount, which is why that type is described in this header.
  static constexpr auto fields = std::tuple{
      field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
      field("range_end_micros", &T::range_end_micros), field("total_detections", &T::total_detections),
      field("detection_rate_per_hour", &T::detection_rate_per_hour),
      field("distinct_transmitter_ids", &T::distinct_transmitter_ids),
      field("distinct_receiver_serials", &T::distinct_receiver_serials), field("event_counts", &T::event_counts)};
};
template <>
struct Record<records_matrix::RankedSummaryRow> {
  using T = records_matrix::RankedSummaryRow;
  static constexpr std::string_view name = "RankedSummaryRow";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("count", &T::count), field("receiver_builtin", &T::receiver_builtin)};
};
template <>
struct Record<records_matrix::RankedSummaryResult> {
  using T = records_matrix::RankedSummaryResult;
  static constexpr std::string_view name = "RankedSummaryResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("loaded", &T::loaded), field("mode", &T::mode), field("rows", &T::rows),
                 field("row_count", &T::row_count), field("total_count", &T::total_count)};
};
template <>
struct Record<records_matrix::BinDetailResult> {
  using T = records_matrix::BinDetailResult;
  static constexpr std::string_view name = "BinDetailResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // top_entities reuses the RankedSummaryRow description, so a key renamed there changes this
  // answer as well as the ranked summary.
  static constexpr auto fields = std::tuple{
      field("loaded", &T::loaded), field("perspective", &T::perspective), field("row_id", &T::row_id),
      field("start_micros", &T::start_micros), field("end_micros", &T::end_micros),
      field("detection_count", &T::detection_count), field("detection_rate_per_hour", &T::detection_rate_per_hour),
      field("distinct_opposite_count", &T::distinct_opposite_count), field("top_entities", &T::top_entities),
      field("events_truncated", &T::events_truncated), field("events", &T::events)};
};
template <>
struct Record<records_matrix::RecordsMapViewportBounds> {
  using T = records_matrix::RecordsMapViewportBounds;
  static constexpr std::string_view name = "RecordsMapViewportBounds";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // All four members are doubles, so a mismatched pointer would compile and could pass a latitude
  // off as a longitude unnoticed.
  static constexpr auto fields =
      std::tuple{field("min_latitude", &T::min_latitude), field("min_longitude", &T::min_longitude),
                 field("max_latitude", &T::max_latitude), field("max_longitude", &T::max_longitude)};
};
template <>
struct Record<records_matrix::RecordsMapStation> {
  using T = records_matrix::RecordsMapStation;
  static constexpr std::string_view name = "RecordsMapStation";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("latitude", &T::latitude), field("longitude", &T::longitude)};
};
template <>
struct Record<records_matrix::RecordsMapSynctagLink> {
  using T = records_matrix::RecordsMapSynctagLink;
  static constexpr std::string_view name = "RecordsMapSynctagLink";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // The two station members have the same type; exchanging their pointers would reverse the link's
  // direction without a compile error.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("source_station", &T::source_station),
                 field("target_station", &T::target_station), field("distance_meters", &T::distance_meters),
                 field("count", &T::count), field("rate_per_hour", &T::rate_per_hour)};
};
template <>
struct Record<records_matrix::RecordsMapAnimalReceiver> {
  using T = records_matrix::RecordsMapAnimalReceiver;
  static constexpr std::string_view name = "RecordsMapAnimalReceiver";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("station_name", &T::station_name), field("count", &T::count),
                                            field("rate_per_hour", &T::rate_per_hour)};
};
template <>
struct Record<records_matrix::RecordsMapSynctagSummary> {
  using T = records_matrix::RecordsMapSynctagSummary;
  static constexpr std::string_view name = "RecordsMapSynctagSummary";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("link_count", &T::link_count), field("max_rate_per_hour", &T::max_rate_per_hour)};
};
template <>
struct Record<records_matrix::RecordsMapAnimalSummary> {
  using T = records_matrix::RecordsMapAnimalSummary;
  static constexpr std::string_view name = "RecordsMapAnimalSummary";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // max_rate_per_hour is also a key of the synctag summary. The two stay apart because
  // RecordsMapResult nests each summary under its own key.
  static constexpr auto fields =
      std::tuple{field("receiver_count", &T::receiver_count), field("total_rate_per_hour", &T::total_rate_per_hour),
                 field("max_rate_per_hour", &T::max_rate_per_hour)};
};
template <>
struct Record<records_matrix::RecordsMapResult> {
  using T = records_matrix::RecordsMapResult;
  static constexpr std::string_view name = "RecordsMapResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // Members for both map modes sit side by side here. viewport_bounds and
  // hour_rollup_fallback_reason are the two that can be unset; the others hold a value at all
  // times, even if it is just the default.
  static constexpr auto fields = std::tuple{
      field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
      field("range_end_micros", &T::range_end_micros), field("neighbor_distance_meters", &T::neighbor_distance_meters),
      field("viewport_bounds", &T::viewport_bounds), field("stations", &T::stations),
      field("synctag_links", &T::synctag_links), field("animal_receivers", &T::animal_receivers),
      field("synctag_summary", &T::synctag_summary), field("animal_summary", &T::animal_summary),
      field("synctag_links_truncated", &T::synctag_links_truncated),
      field("animal_receivers_truncated", &T::animal_receivers_truncated), field("total_rows", &T::total_rows),
      field("mapped_rows", &T::mapped_rows), field("aggregation_source", &T::aggregation_source),
      field("hour_rollup_fallback_reason", &T::hour_rollup_fallback_reason)};
};

}  // namespace corv::json
