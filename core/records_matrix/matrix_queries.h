#pragma once

// The builders of the detail matrix, its rows, the range and ranked summaries and the bin detail.
// Each runs on a read connection leased for its family, registers the connection's interrupt for the
// family while it runs, tests the request token before and between statements and after every row
// it reads, and ends with Blocked "{family}: superseded by a newer request" when the token went
// stale; nothing read so far is answered then. Database failures are internal errors
// "records matrix duckdb: …" unless a step names its own text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records_db/records_db.h"
#include "core/records_matrix/matrix_payloads.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_matrix {

using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;
using records_query_runtime::RecordsQueryFamily;
using records_query_runtime::RecordsQueryToken;
using ScopeIds = std::optional<std::vector<std::string>>;  // none: every detected transmitter

// The request's place among the queries: its context, family and token.
struct QueryTicket {
  RecordsQueryContext& context;
  RecordsQueryFamily family;
  RecordsQueryToken token;

  std::expected<void, RecordsQueryError> ensure_current() const { return context.ensure_current(family, token); }
};

// A read connection for the ticket's family with its interrupt registered until the lease is
// returned; the token is tested once it is held.
std::expected<records_db::RecordsConnectionLease, RecordsQueryError> lease_for(const records_db::RecordsDb& db,
                                                                               const QueryTicket& ticket);

// ---- Visible rows ----

struct MatrixVisibleRows {
  std::vector<std::string> rows;  // display order, no repeats
  std::uint64_t row_count = 0;
  bool truncated = false;
  // "metadata", "transmitter_scope", "cache", "daily_rollup", "hourly_rollup", "duckdb" or
  // "metadata_plan".
  std::string row_scope_source;
};

// The unrestricted transmitter_id rows are kept per records database instance in one process-wide
// cache. A holder of its lock that left by an exception poisons it for good: every later lookup and
// store fails with Internal "matrix transmitter rows cache lock poisoned" (a store drops its rows).
std::expected<MatrixVisibleRows, RecordsQueryError> resolve_visible_rows(const records_db::RecordsDb& db,
                                                                         MatrixPerspective perspective,
                                                                         const ScopeIds& scope_ids,
                                                                         const QueryTicket& ticket);

namespace testing {
// Called between reading the unrestricted transmitter rows and storing them in the cache.
void set_before_transmitter_rows_store(std::function<void()> hook);
// Poisons the transmitter rows cache lock as a holder that failed would.
void poison_transmitter_rows_cache();
}  // namespace testing

// ---- Visible-row filter of the cells statement ----

inline constexpr std::string_view kVisibleRowsTable = "_corvantiline_matrix_visible_rows";

struct MatrixRowScope {
  std::string predicate;  // joined with AND into the cells statement
  std::string source;     // "empty", "all_transmitters", "transmitter_scope" or "visible_rows"
  bool materialized = false;
};

// The predicate limiting `row_expression` to the visible rows; for every perspective but
// transmitter_id the rows are copied into a connection table guarded by a hash of the list, so an
// unchanged list is not written again.
std::expected<MatrixRowScope, RecordsQueryError> visible_row_scope(duckdb::Connection& connection,
                                                                   MatrixPerspective perspective,
                                                                   query_scope::TransmitterScopeState scope_kind,
                                                                   const std::vector<std::string>& visible_rows,
                                                                   const std::string& row_expression);

// ---- Cells ----

inline constexpr std::size_t kCellLimit = 250'000;

struct MatrixCellRow {
  std::string row_id;
  std::int64_t bucket_start = 0;
  std::uint64_t detection_count = 0;
  std::uint64_t distinct_count = 0;
  bool operator==(const MatrixCellRow&) const = default;
};

struct MatrixCellsResult {
  std::vector<MatrixCellRow> cells;  // by row_id (bytes), then bucket_start; at most kCellLimit
  std::string cell_source;           // "duckdb", "daily_rollup", "hourly_rollup", "metadata_rollup_plan"
  std::optional<std::string> hour_rollup_fallback_reason;  // raw rows only
  bool truncated = false;
};

std::expected<MatrixCellsResult, RecordsQueryError> query_detail_matrix_cells(
    const records_db::RecordsDb& db, const DetailMatrixArgs& request, const std::vector<std::string>& visible_rows,
    const ScopeIds& scope_ids, const QueryTicket& ticket);

// ---- Summaries ----

struct RangeSummaryOutput {
  std::uint64_t total = 0;
  std::uint64_t distinct_transmitter_ids = 0;
  std::uint64_t distinct_receiver_serials = 0;
  std::vector<EventCount> event_counts;
  std::string source;
  std::optional<std::string> hour_rollup_fallback_reason;
};

std::expected<RangeSummaryOutput, RecordsQueryError> query_range_summary(const records_db::RecordsDb& db,
                                                                         const RangeSummaryArgs& request,
                                                                         const ScopeIds& scope_ids,
                                                                         const QueryTicket& ticket);

struct RankedSummaryOutput {
  std::vector<RankedSummaryRow> rows;
  std::uint64_t row_count = 0;
  std::uint64_t total_count = 0;
  std::string source;
  std::optional<std::string> hour_rollup_fallback_reason;
};

std::expected<RankedSummaryOutput, RecordsQueryError> query_ranked_summary(const records_db::RecordsDb& db,
                                                                           const RankedSummaryArgs& request,
                                                                           const ScopeIds& scope_ids,
                                                                           std::uint32_t page_size,
                                                                           std::uint32_t offset,
                                                                           const QueryTicket& ticket);

// ---- Bin detail ----

inline constexpr std::size_t kBinEventLimit = 200;

struct BinDetailOutput {
  std::uint64_t detection_count = 0;
  std::uint64_t distinct_opposite_count = 0;
  std::vector<RankedSummaryRow> top_entities;  // at most 10
  std::vector<EventMarker> events;             // the earliest, at most kBinEventLimit
  bool events_truncated = false;
  std::string source;  // "duckdb"
};

std::expected<BinDetailOutput, RecordsQueryError> query_bin_detail(const records_db::RecordsDb& db,
                                                                   const BinDetailArgs& request,
                                                                   const ScopeIds& scope_ids,
                                                                   const QueryTicket& ticket);

// The receiver's events in [start, end) from each receiver-event table (at most 201 each), merged by
// time then table name; the earliest 200 are kept, truncated when more were held.
std::expected<std::pair<std::vector<EventMarker>, bool>, RecordsQueryError> query_bin_detail_events(
    duckdb::Connection& connection, std::int64_t start, std::int64_t end, const std::string& receiver_serial,
    const QueryTicket& ticket);

}  // namespace corv::records_matrix
