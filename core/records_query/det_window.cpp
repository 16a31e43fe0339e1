// det_window: the detections around a cursor, oldest first, at most 100,000 rows with the exact
// count of the whole window.

#include <algorithm>
#include <limits>
#include <string>

#include "core/records_db/records_db.h"
#include "core/records_query/metadata_joins.h"
#include "core/records_query/time_arithmetic.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/query_work.h"
#include "core/records_query/records_queries.h"
#include "fcsv/cell_text.h"

namespace corv::query {
namespace {

using records_db::quote_identifier;
using records_query::begin_query_work;
using records_query::QueryWork;
using records_query::record_timing;
using records_query::timing_payload;
using records_query_runtime::RecordsQueryFamily;

// The same family is passed when the work begins and at each later currency check, so the token is
// tested against the family that issued it.
constexpr auto kFamily = RecordsQueryFamily::det_window;

// Holds references to the caller's arguments and filter, so it must not outlive the det_window
// call that builds it. The bounds are worked out once and shared by the SQL, the answer and the
// timing record.
struct WindowRequest {
  const payloads::DetWindowArgs& args;
  const RecordsDetectionFilter& filter;
  WindowBounds bounds;
  Clock::time_point started;
  // The context's resolution when the request asks for each detection's deployment metadata.
  std::shared_ptr<const metadata_resolution::ExpandedMetadataResolution> metadata;
};

const std::string kTime = quote_identifier(records_db::kDeviceTimeColumn);

// A NULL cell and a cell of nothing but white space both become JSON null, so the answer has no
// empty strings. The text is copied because the trimmed view only points into the cell's own text.
json::Value text_cell_value(const duckdb::Vector& column, idx_t row) {
  if (!column.is_valid(row)) return nullptr;
  const std::string_view trimmed = fcsv::trim_white_space(column.text(row));
  if (trimmed.empty()) return nullptr;
  return std::string(trimmed);
}

void add_window(json::Value& payload, const WindowRequest& r) {
  payload["cursor_micros"] = r.args.cursor_micros;
  payload["window_start_micros"] = r.bounds.start;
  payload["window_end_micros"] = r.bounds.end;
  payload["window_micros"] = r.args.window_micros;
}

// A null skipped means that no skip reason is recorded. lock_fetch is either null, when no query
// ran, or points to exactly two figures in this order: lock wait, then fetch time.
void emit_answer(const RecordsQueryContext& context, const WindowRequest& r, std::string_view source,
                 const payloads::DetWindowResult& answer, const char* skipped, const double* lock_fetch) {
  if (!context.instrumentation_enabled()) return;
  json::Value payload = timing_payload(source, r.started);
  if (skipped) payload["skipped"] = skipped;
  if (lock_fetch) {
    payload["lock_wait_ms"] = lock_fetch[0];
    payload["fetch_rows_ms"] = lock_fetch[1];
    payload["count_strategy"] = "full_window";
    // An unset flag is recorded as true. The flag only reaches the timing record: read_det_window
    // counts the same way whatever it says.
    payload["exact_count_requested"] = r.args.exact_count.value_or(true);
  }
  add_window(payload, r);
  payload["filter"] = r.filter.to_json_value();
  payload["total_in_window"] = answer.total_in_window;
  payload["returned_rows"] = answer.rows.size();
  payload["capped"] = answer.capped;
  record_timing(context, "det_window", std::move(payload));
}

// Shared by the row and the count statement so that both apply the same window and filter.
// Parameter 1 is the inclusive start and parameter 2 the exclusive end. The filter text must bring
// no placeholder of its own, because run binds the row limit as parameter 3. The LEFT JOIN keeps a
// detection whose project file has no row; its source is then null.
std::string from_where(const std::string& det_filter, bool with_metadata = false) {
  const std::string rows = with_metadata ? metadata_resolution::det_with_metadata_sql()
                                         : quote_identifier(records_db::kDetTable) + " d";
  return " FROM " + rows + " LEFT JOIN " +
         quote_identifier(records_db::kProjectFileTable) + " f ON f._project_file_id = d._project_file_id WHERE d." +
         kTime + " >= make_timestamp(?) AND d." + kTime + " < make_timestamp(?) AND " + det_filter;
}

// The order of the select list is a contract with read_rows, which reads by position: 0 to 7 are
// fixed and 8 to 11 exist only with metadata. A column added in the middle shifts every later
// index there.
std::string rows_sql(const std::string& det_filter, bool with_metadata) {
  const std::string detection_type = quote_identifier("Detection Type");
  // A NULL detection type makes the comparison NULL, and COALESCE turns that into FALSE. This
  // matters because read_rows takes the column as plain bools without looking at validity.
  const std::string self = "COALESCE(right(d." + detection_type + ", 5) = '_SELF', FALSE)";
  const std::string builtin = query_scope::receiver_builtin_transmitter_expr(query_scope::det_transmitter_id_sql("d"));
  return "SELECT epoch_us(d." + kTime + ") AS device_time_micros, CAST(d." + kTime +
         " AS VARCHAR) AS device_time_text, d." + quote_identifier("Serial Number") + " AS serial, d." +
         quote_identifier("Full ID") + " AS full_id, d." + detection_type + " AS detection_type, f.file_name AS source, " +
         self + " AS is_self_transmission, " + builtin + " AS is_receiver_builtin_transmitter_id" +
         (with_metadata ? ", d." + quote_identifier("receiver_station") + " AS receiver_station, d." +
                              quote_identifier("transmitter_serial") + " AS transmitter_serial, d." +
                              quote_identifier("transmitter_station") + " AS transmitter_station, d." +
                              quote_identifier("animal_name") + " AS transmitter_animal "
                        : std::string(" ")) +
         from_where(det_filter, with_metadata) + " ORDER BY d." + kTime + " ASC LIMIT ?";
}

// Pass a limit only for a statement that ends in LIMIT ?. The count statement has just the two
// time parameters, so it passes none.
duckdb::Expected<duckdb::Result> run(duckdb::Prepared& prepared, const WindowBounds& bounds,
                                     std::optional<std::uint64_t> limit) {
  if (auto b = records_query::bind_time_bound(prepared, 1, bounds.start); !b) return std::unexpected(b.error());
  if (auto b = records_query::bind_time_bound(prepared, 2, bounds.end); !b) return std::unexpected(b.error());
  if (limit) {
    if (auto b = prepared.bind_uint64(3, *limit); !b) return std::unexpected(b.error());
  }
  return prepared.execute();
}

std::expected<std::vector<json::Value>, RecordsQueryError> read_rows(duckdb::Connection& connection,
                                                                     const WindowBounds& bounds,
                                                                     const std::string& det_filter,
                                                                     bool with_metadata) {
  auto prepared = connection.prepare(rows_sql(det_filter, with_metadata));
  if (!prepared) return std::unexpected(RecordsQueryError::failed("det_window fetch duckdb plan: " + prepared.error().message));
  // One row more than the cap is requested, so 100,001 rows coming back prove that the window
  // holds more than the answer may carry, while a smaller result is known to be complete without a
  // count.
  auto result = run(*prepared, bounds, kDetWindowRowCap + 1);
  if (!result) return std::unexpected(RecordsQueryError::failed("det_window fetch duckdb query: " + result.error().message));
  std::vector<json::Value> rows;
  while (auto chunk = result->next_chunk()) {
    // These columns are read without a validity check. The time cannot be NULL, since a NULL time
    // fails the range conditions in the WHERE clause.
    const auto times = chunk->column(0).values<std::int64_t>();
    const auto self = chunk->column(6).values<bool>();
    const auto builtin = chunk->column(7).values<bool>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      json::Value object = json::Value::object();
      object["device_time_micros"] = times[row];
      object["Device Time (UTC)"] = text_cell_value(chunk->column(1), row);
      object["Serial Number"] = text_cell_value(chunk->column(2), row);
      object["Full ID"] = text_cell_value(chunk->column(3), row);
      object["Detection Type"] = text_cell_value(chunk->column(4), row);
      object["source"] = text_cell_value(chunk->column(5), row);
      object["is_self_transmission"] = self[row];
      object["is_receiver_builtin_transmitter_id"] = builtin[row];
      // The flag must be the one given to rows_sql, otherwise columns 8 to 11 are not in the
      // result.
      if (with_metadata) {
        object["receiver_station"] = text_cell_value(chunk->column(8), row);
        object["transmitter_serial"] = text_cell_value(chunk->column(9), row);
        object["transmitter_station"] = text_cell_value(chunk->column(10), row);
        object["animal_name"] = text_cell_value(chunk->column(11), row);
      }
      rows.push_back(std::move(object));
    }
  }
  return rows;
}

// Counts with the same bounds and filter as read_rows but from the plain detection table, as the
// metadata columns play no part in the total.
std::expected<std::uint64_t, RecordsQueryError> count_rows(duckdb::Connection& connection, const WindowBounds& bounds,
                                                           const std::string& det_filter) {
  auto prepared = connection.prepare("SELECT count(*)" + from_where(det_filter));
  if (!prepared) return std::unexpected(RecordsQueryError::failed("det_window fetch duckdb plan: " + prepared.error().message));
  auto result = run(*prepared, bounds, std::nullopt);
  if (!result) return std::unexpected(RecordsQueryError::failed("det_window fetch duckdb query: " + result.error().message));
  auto chunk = result->next_chunk();
  // count(*) yields one row even for an empty window, so a missing row is an error and not a count
  // of zero.
  if (!chunk || chunk->size() == 0) return std::unexpected(RecordsQueryError::failed("det_window row: no count"));
  // The engine's count is signed. Clamping at zero before the cast keeps a negative number from
  // turning into a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(chunk->column(0).values<std::int64_t>()[0], 0));
}

// Takes an answer already filled with the cursor and bounds, and adds rows, total and cap flag.
// The early exits can therefore return it as it came, as a valid answer with no rows.
std::expected<payloads::DetWindowResult, RecordsQueryError> read_det_window(const RecordsQueryContext& context,
                                                                            const records_db::RecordsDb& database,
                                                                            const WindowRequest& r,
                                                                            payloads::DetWindowResult answer) {
  const bool has_det = database.has_det_records();
  // In these cases no row can match, so no query work is begun. An empty list of ids selects
  // nothing, whereas an absent list sets no limit on ids. When the records are missing and the
  // filter also excludes everything, the reason given is no_det.
  if (!has_det || (!r.filter.include_received_detections && !r.filter.include_self_transmissions) ||
      (r.filter.specific_ids && r.filter.specific_ids->empty())) {
    emit_answer(context, r, "duckdb", answer, has_det ? "filter_excludes_all" : "no_det", nullptr);
    return answer;
  }
  auto work = begin_query_work(context, database, kFamily, "det_window");
  if (!work) return std::unexpected(work.error());
  auto det_filter = query_scope::det_filter_sql(work->connection(), r.filter, "det_window");
  if (!det_filter) return std::unexpected(det_filter.error());
  // Checked before the expensive part, so a request that is no longer current stops before the
  // metadata tables and the scan.
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  // The clock starts once the work is held and the filter is built, so fetch_rows_ms covers the
  // metadata tables, the rows and any count, but not the lock wait.
  const auto t1 = Clock::now();
  // Must come before read_rows on the same connection, because with metadata its statement selects
  // from the joined source instead of the plain table.
  if (r.metadata) {
    if (auto tables = metadata_resolution::ensure_metadata_tables(work->connection(), *r.metadata); !tables) {
      return std::unexpected(tables.error());
    }
  }
  auto rows = read_rows(work->connection(), r.bounds, *det_filter, r.metadata != nullptr);
  if (!rows) return std::unexpected(rows.error());
  // This size is already the exact total unless the extra row came back: 40 rows give a total of
  // 40 and no cap, while 100,001 are cut to 100,000 and the total is replaced by a separate count.
  answer.total_in_window = rows->size();
  if (rows->size() > kDetWindowRowCap) {
    rows->resize(kDetWindowRowCap);
    answer.capped = true;
    // The count is a second pass over the window, so currency is checked again before paying for
    // it.
    if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
    auto total = count_rows(work->connection(), r.bounds, *det_filter);
    if (!total) return std::unexpected(total.error());
    answer.total_in_window = *total;
  }
  answer.rows = std::move(*rows);
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  // The figures are taken while the work is still held, in the order emit_answer expects. The
  // release follows at once, so the timing record is built without holding the work.
  const double figures[2] = {work->lock_wait_ms, records_query_context::elapsed_ms(t1)};
  work->release();
  emit_answer(context, r, "duckdb", answer, nullptr, figures);
  return answer;
}

}  // namespace

// The window is half-open and exactly window_micros wide; an odd microsecond goes to the end.
// Cursor 100 with width 5 gives half 2, so start 98 and end 103. The sums are done in 128 bits
// because a cursor near the 64-bit limits would overflow; a bound beyond them is clamped, which
// shortens the window.
WindowBounds det_window_bounds(std::int64_t cursor_micros, std::int64_t window_micros) {
  const time_arithmetic::Int128 half = window_micros / 2;
  const time_arithmetic::Int128 start = static_cast<time_arithmetic::Int128>(cursor_micros) - half;
  const time_arithmetic::Int128 end = static_cast<time_arithmetic::Int128>(cursor_micros) + (window_micros - half);
  auto saturate = [](time_arithmetic::Int128 v) {
    return static_cast<std::int64_t>(std::clamp<time_arithmetic::Int128>(v, std::numeric_limits<std::int64_t>::min(),
                                                          std::numeric_limits<std::int64_t>::max()));
  };
  return {saturate(start), saturate(end)};
}

std::expected<payloads::DetWindowResult, RecordsQueryError> det_window(RecordsQueryContext& context,
                                                                       const payloads::DetWindowArgs& args,
                                                                       const RecordsDetectionFilter& filter) {
  std::shared_ptr<const metadata_resolution::ExpandedMetadataResolution> metadata;
  if (args.include_metadata.value_or(false)) {
    auto resolution = context.metadata_resolution();
    if (!resolution) return std::unexpected(resolution.error());
    metadata = *resolution;
  }
  // Started after the metadata resolution, so the time spent on that is not part of the recorded
  // duration.
  const auto started = Clock::now();
  // A width of 0 would make start and end equal, and a negative one would reverse them, so both
  // are refused before the bounds are computed.
  if (args.window_micros < 1) {
    return std::unexpected(RecordsQueryError::invalid_args("det_window: window_micros must be positive, got " +
                                                           std::to_string(args.window_micros)));
  }
  const WindowRequest r{args, filter, det_window_bounds(args.cursor_micros, args.window_micros), started,
                        std::move(metadata)};
  payloads::DetWindowResult empty;
  empty.cursor_micros = args.cursor_micros;
  empty.window_start_micros = r.bounds.start;
  empty.window_end_micros = r.bounds.end;
  // A context without a database gets a normal answer with no rows, not an error, and the timing
  // names its source as none.
  if (!context.database()) {
    emit_answer(context, r, "none", empty, nullptr, nullptr);
    return empty;
  }
  return read_det_window(context, *context.database(), r, std::move(empty));
}

}  // namespace corv::query
