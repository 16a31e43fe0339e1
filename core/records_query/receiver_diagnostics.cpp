// receiver_diagnostics: one receiver's diagnostic series of a range on value axes shared by every
// receiver, with the optional aggregate band over all receivers.

#include <algorithm>
#include <array>
#include <string>

#include "core/records_db/records_db.h"
#include "core/records_query/diagnostic_quantities.h"
#include "core/records_query/diagnostics_cache.h"
#include "core/records_query/query_work.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/time_arithmetic.h"
#include "fcsv/cell_text.h"

namespace corv::query {
namespace {

using records_db::placeholders;
using records_db::quote_identifier;
using namespace receiver_diagnostics;
using records_query::record_timing;
using records_query::timing_payload;
using records_query_runtime::RecordsQueryFamily;

// The token is drawn and later checked under this one family; both uses must stay the same for the
// checks to mean anything.
constexpr auto kFamily = RecordsQueryFamily::receiver_diagnostics;

// Room for the most quantities a receiver shows.
constexpr std::size_t kShownLimit = 8;

// One row of the chosen receiver, flat: per shown quantity (its index in the shown list) the value
// when the row has one.
struct Sample {
  // A view into the metadata's list of record types, not a copy. Samples may be used only while
  // that metadata is held, and materialize makes the copy that the answer keeps.
  std::string_view record_type;
  std::int64_t time_micros = 0;
  // Zero marks a row without any value, which materialize leaves out. Values for quantities 0 and
  // 2 give binary 101, that is 5. The eight bits match kShownLimit, so raising the limit needs a
  // wider type here and in the cast in query_rows.
  std::uint8_t present = 0;  // bit i: values[i] holds a value
  std::array<double, kShownLimit> values{};
};

// Filled step by step while the query runs and read by emit. It is more than instrumentation:
// selected_rows_scanned becomes the answer's row_count, and the aggregate rows travel to the
// answer through it.
struct Timing {
  double lock_wait_ms = 0;
  MetadataLoad metadata;
  double selected_rows_ms = 0;
  double aggregate_rows_ms = 0;
  double sort_ms = 0;
  double materialize_ms = 0;
  // Counts both the count statement and the row statement of a record type, so three types with
  // row filters give 6.
  std::uint64_t selected_query_count = 0;
  std::uint64_t selected_rows_scanned = 0;
  AggregateLoad aggregate;
};

// The rows of `type` whose serial reads as the chosen one, in range: those whose stored serial is one
// of the stored texts that read as it, and those without a stored serial in the files that give it.
// Both are filters on plain columns, so the engine skips the row groups their zone maps rule out
// instead of trimming every row's serial and joining every row to its file.
std::string source_clause(std::string_view type, const SerialRows& where) {
  // The placeholders stand in a fixed order: stored serials, file ids, range start, range end. run
  // binds them in the same order, so a change here needs the same change there. Two stored serials
  // and one file id make five parameters.
  const std::string time = quote_identifier(records_db::kDeviceTimeColumn);
  const std::string stored = "t." + quote_identifier("Serial Number");
  std::vector<std::string> parts;
  // An empty list adds no condition, since IN () is not valid SQL. At least one of the two lists
  // must have an entry, because the code below takes parts.front().
  if (!where.stored_serials.empty()) parts.push_back(stored + " IN (" + placeholders(where.stored_serials.size()) + ")");
  if (!where.file_ids.empty()) {
    parts.push_back("(t." + quote_identifier(records_db::kProjectFileIdColumn) + " IN (" + placeholders(where.file_ids.size()) +
                    ") AND NULLIF(trim(" + stored + "), '') IS NULL)");
  }
  // With both parts present the parentheses are needed: AND binds tighter than OR, so without them
  // the time range would apply to the second part only and the first would return rows of all
  // times.
  const std::string serial = parts.size() == 1 ? parts.front() : "(" + parts.front() + " OR " + parts.back() + ")";
  // The range includes its start and excludes its end, so a row on the border of two adjacent
  // ranges belongs to the later one only.
  return " FROM " + quote_identifier(type) + " t WHERE " + serial + " AND t." + time + " IS NOT NULL AND t." + time +
         " >= make_timestamp(?) AND t." + time + " < make_timestamp(?)";
}

// Shared by the count and the row statement, whose parameters are the same because both end in
// source_clause.
duckdb::Expected<duckdb::Result> run(duckdb::Prepared& prepared, const SerialRows& where,
                                     const payloads::ReceiverDiagnosticsArgs& args) {
  // Parameters are numbered from 1. With two serials and one file id, the serials take 1 and 2,
  // the file 3, and the range bounds 4 and 5.
  idx_t index = 1;
  for (const std::string& stored : where.stored_serials) {
    if (auto b = prepared.bind_text(index++, stored); !b) return std::unexpected(b.error());
  }
  for (std::uint32_t file : where.file_ids) {
    if (auto b = prepared.bind_uint32(index++, file); !b) return std::unexpected(b.error());
  }
  if (auto b = records_query::bind_time_bound(prepared, index++, args.range_start_micros); !b) return std::unexpected(b.error());
  if (auto b = records_query::bind_time_bound(prepared, index, args.range_end_micros); !b) return std::unexpected(b.error());
  return prepared.execute();
}

// The count statement of one record type: the rows of the clause, before rows without a value are
// left out.
std::expected<std::uint64_t, RecordsQueryError> count_rows(duckdb::Connection& connection, std::string_view type,
                                                           const SerialRows& where,
                                                           const payloads::ReceiverDiagnosticsArgs& args) {
  auto fail = [&](const std::string& message) {
    return std::unexpected(RecordsQueryError::failed("receiver_diagnostics count " + std::string(type) + ": " + message));
  };
  // Uses the same clause as query_rows, so the count covers the same rows that the later statement
  // reads.
  auto prepared = connection.prepare("SELECT count(*)" + source_clause(type, where));
  if (!prepared) return fail(prepared.error().message);
  auto result = run(*prepared, where, args);
  if (!result) return fail(result.error().message);
  auto chunk = result->next_chunk();
  // A count without grouping gives one row even when nothing matches, so a missing row is a
  // failure and not a zero.
  if (!chunk || chunk->size() == 0) return fail("no row");
  // The engine's count is signed. Raising a negative value to 0 before the cast keeps it from
  // turning into a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(chunk->column(0).values<std::int64_t>()[0], 0));
}

// Appends one sample per row of this record type to the shared list. Each source column is
// selected once, even when several quantities use it, and each quantity then picks its value row
// by row from its own columns in order of preference.
std::expected<void, RecordsQueryError> query_rows(duckdb::Connection& connection, std::string_view type,
                                                  const SerialRows& where,
                                                  const payloads::ReceiverDiagnosticsArgs& args,
                                                  const std::vector<DiagnosticQuantity>& shown,
                                                  std::vector<Sample>& samples) {
  // The order of this list fixes the column positions in the statement: taken[i] is result column
  // i + 1, after the time in column 0.
  std::vector<std::string_view> taken;
  const auto columns = value_columns(type);
  for (const DiagnosticQuantity& quantity : shown) {
    for (std::string_view source : quantity.source_columns) {
      // A source column that value_columns does not list for this record type is passed over, so
      // the statement does not ask for it. The second test keeps a column shared by two quantities
      // from being selected twice.
      if (std::find(columns.begin(), columns.end(), source) != columns.end() &&
          std::find(taken.begin(), taken.end(), source) == taken.end()) {
        taken.push_back(source);
      }
    }
  }
  std::string select = "epoch_us(t." + quote_identifier(records_db::kDeviceTimeColumn) + ") AS time_micros";
  for (std::string_view column : taken) select += ", t." + quote_identifier(column) + " AS " + quote_identifier(column);
  // Unordered: the rows come in the table's order and are sorted once, with every record type's.
  auto prepared = connection.prepare("SELECT " + select + source_clause(type, where));
  if (!prepared) {
    return std::unexpected(RecordsQueryError::failed("receiver_diagnostics " + std::string(type) + " plan: " + prepared.error().message));
  }
  auto result = run(*prepared, where, args);
  if (!result) {
    return std::unexpected(RecordsQueryError::failed("receiver_diagnostics " + std::string(type) + " query: " + result.error().message));
  }
  // Per shown quantity, its source columns as positions in the statement, in preference order.
  std::vector<std::vector<idx_t>> sources(shown.size());
  // If taken is A, B, C and a quantity prefers C and then A, its positions are 3 and 1. A quantity
  // with no column in this type gets an empty list and never sets its bit here.
  for (std::size_t q = 0; q < shown.size(); ++q) {
    for (std::string_view source : shown[q].source_columns) {
      const auto at = std::find(taken.begin(), taken.end(), source);
      if (at != taken.end()) sources[q].push_back(1 + static_cast<idx_t>(at - taken.begin()));
    }
  }
  while (auto chunk = result->next_chunk()) {
    const auto times = chunk->column(0).values<std::int64_t>();
    // Each column's view is taken once per chunk: taking one asks the engine for its type.
    std::vector<duckdb::Vector> views;
    // The bound is inclusive because the time column comes before the taken ones. Keeping its view
    // as well lets the positions in sources index views directly.
    for (idx_t column = 0; column <= taken.size(); ++column) views.push_back(chunk->column(column));
    for (idx_t row = 0; row < chunk->size(); ++row) {
      // The sample is added before it is known whether the row has any value. A row without one
      // keeps present at 0, so the list can be longer than the rows of the answer.
      Sample& sample = samples.emplace_back();
      sample.record_type = type;
      sample.time_micros = times[row];
      for (std::size_t q = 0; q < shown.size(); ++q) {
        // The first column that yields a number wins. With positions 3 and 1, a cell in column 3
        // that gives no number lets column 1 supply the value, and the break keeps a less
        // preferred column from replacing a value already found.
        for (idx_t column : sources[q]) {
          if (auto value = cell_to_number(views[column], row)) {
            sample.values[q] = *value;
            sample.present |= static_cast<std::uint8_t>(1u << q);
            break;
          }
        }
      }
    }
  }
  return {};
}

// A null timing means that there was no database, and the event then has only the request fields
// and the row count. With a timing, the metadata pointer inside it must be set, because it is
// dereferenced here.
void emit(const RecordsQueryContext& context, Clock::time_point started, std::string_view source,
          const payloads::ReceiverDiagnosticsArgs& args, const payloads::ReceiverDiagnosticsResult& answer,
          const Timing* timing) {
  if (!context.instrumentation_enabled()) return;
  json::Value payload = timing_payload(source, started);
  payload["range_start_micros"] = args.range_start_micros;
  payload["range_end_micros"] = args.range_end_micros;
  // The saturating form matters for extreme bounds: the distance from the smallest 64-bit value to
  // a positive one does not fit in a signed 64-bit integer.
  payload["span_micros"] = time_arithmetic::saturating_difference(args.range_start_micros, args.range_end_micros);
  payload["requested_serial"] = args.serial ? json::Value(*args.serial) : json::Value(nullptr);
  payload["include_aggregate"] = args.include_aggregate.value_or(false);
  payload["rows"] = answer.rows.size();
  if (timing) {
    // The selected serial is set only after rows were read. When there are no receivers it stays
    // empty, and the figures of steps that never ran are left out instead of being reported as
    // zeros.
    const bool answered = answer.selected_serial.has_value();
    payload["lock_wait_ms"] = timing->lock_wait_ms;
    payload["metadata_cache_hit"] = timing->metadata.cache_hit;
    payload["serial_scan_ms"] = timing->metadata.serial_scan_ms;
    payload["extent_scan_ms"] = timing->metadata.extent_scan_ms;
    payload["selected_rows_ms"] = timing->selected_rows_ms;
    payload["selected_serial"] = answered ? json::Value(*answer.selected_serial) : json::Value(nullptr);
    payload["serial_count"] = answer.serials.size();
    payload["record_type_count"] = answer.record_types.size();
    payload["quantity_count"] = answer.quantities.size();
    payload["extent_strategy"] = "cached_aggregate";
    payload["extent_query_count"] = timing->metadata.metadata->extent_query_count;
    payload["extent_rows_scanned"] = timing->metadata.metadata->extent_rows_scanned;
    if (answered) {
      payload["aggregate_rows_ms"] = timing->aggregate_rows_ms;
      payload["aggregate_cache_hit"] = timing->aggregate.cache_hit;
      payload["sort_ms"] = timing->sort_ms;
      payload["materialize_ms"] = timing->materialize_ms;
      payload["row_count"] = answer.row_count;
      payload["row_cap"] = answer.row_cap;
      payload["rows_sampled"] = answer.rows_sampled;
      payload["materialized_rows"] = answer.rows.size();
      payload["materialized_aggregate_rows"] = answer.aggregate_rows.size();
      payload["selected_query_count"] = timing->selected_query_count;
      payload["selected_rows_scanned"] = timing->selected_rows_scanned;
      payload["aggregate_query_count"] = timing->aggregate.query_count;
      payload["aggregate_rows_scanned"] = timing->aggregate.rows_scanned;
    }
  }
  record_timing(context, "receiver_diagnostics", std::move(payload));
}

// An unknown or blank request is not an error: the first listed serial is used instead. Callers
// learn which one was taken from the answer's selected_serial. The list of serials must not be
// empty, which the caller checks beforehand.
std::string select_serial(const DiagnosticsMetadata& metadata, const std::optional<std::string>& requested) {
  if (requested) {
    const std::string trimmed(fcsv::trim_white_space(*requested));
    if (!trimmed.empty() && metadata.record_types_by_serial.contains(trimmed)) return trimmed;
  }
  return metadata.serials.front();
}

// Copies samples into rows in the order given, so they must be sorted before the call. Each shown
// quantity is listed even if no row in the range has a value for it.
void materialize(payloads::ReceiverDiagnosticsResult& answer, const std::vector<Sample>& samples,
                 const std::vector<DiagnosticQuantity>& shown, const DiagnosticsMetadata& metadata) {
  // Per shown quantity, its slot in the answer's values (its place in the catalogue).
  std::vector<std::optional<std::size_t>> slots;
  for (const DiagnosticQuantity& quantity : shown) slots.push_back(payloads::DiagnosticValues::slot_of(quantity.key));
  std::size_t kept = 0;
  // Each comparison adds 0 or 1, so this counts the rows that will be kept and lets the vector
  // reserve its space once.
  for (const Sample& sample : samples) kept += sample.present != 0;
  answer.rows.reserve(kept);
  for (const Sample& sample : samples) {
    // Such rows still count in row_count. If 10 rows matched and 3 had no value, the answer
    // reports a row_count of 10 and holds 7 rows.
    if (sample.present == 0) continue;
    payloads::ReceiverDiagnosticsRow& row = answer.rows.emplace_back();
    row.time_micros = sample.time_micros;
    row.record_type = std::string(sample.record_type);
    for (std::size_t q = 0; q < shown.size(); ++q) {
      // Sample values are indexed by position in the shown list, answer values by catalogue slot,
      // so the index is translated here. A key without a slot is skipped.
      if ((sample.present & (1u << q)) && slots[q]) row.values.set(*slots[q], sample.values[q]);
    }
  }
  for (const DiagnosticQuantity& quantity : shown) {
    payloads::ReceiverDiagnosticsQuantity out{std::string(quantity.key), std::string(quantity.label), {}, {}};
    // The bounds come from the metadata and not from the samples, so the axis stays the same
    // whichever receiver is chosen. A quantity without an extent is still listed, with its bounds
    // left at their defaults.
    if (auto extent = metadata.extents.find(std::string(quantity.key)); extent != metadata.extents.end()) {
      out.min_value = extent->second.first;
      out.max_value = extent->second.second;
    }
    answer.quantities.push_back(std::move(out));
  }
}

// The answer arrives with its range already filled in. An error return at any step destroys work,
// which gives the connection back, and the partly collected samples are dropped with it.
std::expected<payloads::ReceiverDiagnosticsResult, RecordsQueryError> read_receiver_diagnostics(
    const RecordsQueryContext& context, const records_db::RecordsDb& database,
    const payloads::ReceiverDiagnosticsArgs& args, Clock::time_point started, payloads::ReceiverDiagnosticsResult answer) {
  auto work = records_query::begin_query_work(context, database, kFamily, "receiver_diagnostics");
  if (!work) return std::unexpected(work.error());
  Timing timing{work->lock_wait_ms};
  auto metadata = load_metadata(context, database, work->connection());
  if (!metadata) return std::unexpected(metadata.error());
  // Stored in timing, which lives to the end of the function, so the reference taken below, the
  // record type views and the row filters all stay valid.
  timing.metadata = *metadata;
  // The check is repeated between the steps, so a request that is no longer current stops before
  // the next statement instead of finishing work nobody waits for.
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  const DiagnosticsMetadata& meta = *timing.metadata.metadata;
  // Must come before select_serial, which takes the first serial of the list. A database without
  // receivers is a successful answer that carries only the range.
  if (meta.serials.empty()) {
    work->release();
    emit(context, started, "duckdb", args, answer, &timing);
    return answer;
  }
  const std::string serial = select_serial(meta, args.serial);
  // at() throws when the key is missing, so each serial in meta.serials must also have an entry in
  // record_types_by_serial, because select_serial may return the first serial without looking it
  // up.
  const auto& types = meta.record_types_by_serial.at(serial);
  const auto shown = quantities_for_record_types(types);
  std::vector<Sample> samples;
  const auto t_selected = Clock::now();
  // A record type listed for the serial may hold no row that reads as it exactly (a stored serial
  // with other white space than spaces around it): it has no row filter and adds no rows.
  const auto located = meta.rows_by_serial.find(serial);
  // Returns null when either the serial or the record type has no entry. The pointer refers into
  // the metadata and is not owned.
  const auto filter_of = [&](std::string_view type) -> const SerialRows* {
    if (located == meta.rows_by_serial.end()) return nullptr;
    const auto where = located->second.find(type);
    return where == located->second.end() ? nullptr : &where->second;
  };
  // First the count statement of every record type (the answer's row_count), then the rows.
  for (std::string_view type : types) {
    if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
    const SerialRows* where = filter_of(type);
    if (where == nullptr) continue;
    auto count = count_rows(work->connection(), type, *where, args);
    if (!count) return std::unexpected(count.error());
    // The sum over all record types; it later becomes the answer's row_count.
    timing.selected_rows_scanned += *count;
    ++timing.selected_query_count;
  }
  for (std::string_view type : types) {
    if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
    const SerialRows* where = filter_of(type);
    if (where == nullptr) continue;
    // Each call appends to the same list, so the samples stand grouped by record type until the
    // sort below.
    if (auto rows = query_rows(work->connection(), type, *where, args, shown, samples); !rows) return std::unexpected(rows.error());
    ++timing.selected_query_count;
  }
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  timing.selected_rows_ms = records_query_context::elapsed_ms(t_selected);
  const auto t_aggregate = Clock::now();
  // When the aggregate is not requested, timing.aggregate keeps its defaults: no rows and counts
  // that describe no work.
  if (args.include_aggregate.value_or(false)) {
    auto aggregate = read_aggregate(context, database, work->connection(), meta, args.range_start_micros,
                                    args.range_end_micros, kFamily, work->token);
    if (!aggregate) return std::unexpected(aggregate.error());
    timing.aggregate = std::move(*aggregate);
  }
  if (auto current = ensure_request_current(context, kFamily, work->token); !current) return std::unexpected(current.error());
  timing.aggregate_rows_ms = records_query_context::elapsed_ms(t_aggregate);
  const auto t_sort = Clock::now();
  // By time, then record type; rows of one type at one time stay in the table's order.
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    // Samples (10, B), (5, B), (10, A) become (5, B), (10, A), (10, B). Comparing the type at
    // equal times makes the result independent of the order in which the record types were
    // queried.
    return a.time_micros != b.time_micros ? a.time_micros < b.time_micros : a.record_type < b.record_type;
  });
  timing.sort_ms = records_query_context::elapsed_ms(t_sort);
  const auto t_materialize = Clock::now();
  materialize(answer, samples, shown, meta);
  timing.materialize_ms = records_query_context::elapsed_ms(t_materialize);
  answer.serials = meta.serials;
  answer.selected_serial = serial;
  for (std::string_view type : types) answer.record_types.emplace_back(type);
  answer.row_count = timing.selected_rows_scanned;
  // A null pointer means that there are no aggregate rows to hand over, and the answer keeps its
  // default.
  if (timing.aggregate.rows) answer.aggregate_rows = payloads::SharedRows(timing.aggregate.rows);
  // emit still reads the metadata after this point; timing holds it, not the lease.
  work->release();
  emit(context, started, "duckdb", args, answer, &timing);
  return answer;
}

}  // namespace

std::expected<payloads::ReceiverDiagnosticsResult, RecordsQueryError> receiver_diagnostics(
    const RecordsQueryContext& context, const payloads::ReceiverDiagnosticsArgs& args) {
  const auto started = Clock::now();
  // Equal bounds are rejected too, since a range without its end would hold nothing: start 100 and
  // end 100 is an error, 100 and 101 is accepted. The test precedes the database check, so a bad
  // range fails even when no database is present.
  if (args.range_end_micros <= args.range_start_micros) {
    return std::unexpected(RecordsQueryError::invalid_args(
        "receiver_diagnostics: range_end must exceed range_start (" + std::to_string(args.range_start_micros) +
        " >= " + std::to_string(args.range_end_micros) + ")"));
  }
  // The requested range is repeated in the answer on every successful path, including those
  // without data.
  payloads::ReceiverDiagnosticsResult empty;
  empty.range_start_micros = args.range_start_micros;
  empty.range_end_micros = args.range_end_micros;
  // Having no database is a normal state and gives an empty answer, not an error. The event names
  // its source as none, which sets it apart from a query that ran and found nothing.
  if (!context.database()) {
    emit(context, started, "none", args, empty, nullptr);
    return empty;
  }
  return read_receiver_diagnostics(context, *context.database(), args, started, std::move(empty));
}

}  // namespace corv::query
