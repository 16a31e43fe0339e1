// Requests overtaken while they run, the reuse of a connection's temporary tables, and the timing,
// cell and plan-explanation events of the matrix queries.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/records_matrix/executors.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_query/metadata_joins.h"
#include "core/records_matrix/tests/matrix_fixture.h"
#include "core/records_query/query_work.h"
#include "core/records_matrix/instrumentation.h"
#include "tests/support/test_support.h"

namespace corv::records_matrix::testing {
namespace {

using records_query_runtime::RecordsQueryFamily;

// Gives each test one day of detections from two receivers, with one of them changing station
// partway through an hour, so that both the roll-up path and the metadata path have work to do.
class QueryLifeTest : public MatrixFixture {
 protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    std::vector<Detection> detections;
    // One detection each half hour: R2 on the hour, R1 on the half hour, so each receiver has one
    // in every hour. Entry 0 is R2 with T0 at 00:00, entry 47 is R1 with T2 at 23:30. The extra 7
    // microseconds keep rows off the bucket edges.
    for (int i = 0; i < 48; ++i) detections.push_back({i % 2 ? "R1" : "R2", kDay0 + i * 30 * kMinute + 7, "T" + std::to_string(i % 5)});
    // R1 moves from S1 to S2 at 12:20, with no start before and no end after. The time is
    // deliberately not a full hour, so the 12:00 bucket belongs to both stations. R2 has no
    // attachment.
    resolution_.host_attachments = {{"R1", MetadataHostKind::station, "S1", std::nullopt, kDay0 + 12 * kHour + 20 * kMinute},
                                    {"R1", MetadataHostKind::station, "S2", kDay0 + 12 * kHour + 20 * kMinute, std::nullopt}};
    build(detections);
  }
  // The hook and the environment variables outlive a test, and the hook refers to a test's local
  // variables. Clearing them here covers a test that left early through a failed assertion as
  // well.
  void TearDown() override {
    records_query::testing::set_token_drawn_hook({});
    unsetenv("CORVANTILINE_DETAIL_MATRIX_EXPLAIN");
    unsetenv("CORVANTILINE_DETAIL_MATRIX_EXPLAIN_VARIANTS");
    unsetenv("CORVANTILINE_DETAIL_MATRIX_EXPLAIN_THRESHOLD_MS");
  }
  // Twenty-four hourly buckets with both ends on an hour, which lets a query use the hourly
  // roll-up; a caller that shifts the start gets the raw statement instead.
  static DetailMatrixArgs day_grid(MatrixPerspective perspective) {
    DetailMatrixArgs args;
    args.range_start_micros = kDay0;
    args.range_end_micros = kDay0 + kDay;
    args.bucket_width_micros = kHour;
    args.bucket_origin_micros = kDay0;
    args.perspective = perspective;
    return args;
  }
};

// The hook overtakes each query just as its token is drawn, so the query has to notice while it
// runs. The last part instead changes the project state between making the context and running the
// query.
TEST_F(QueryLifeTest, ANewerRequestACancelOrAMetadataSaveEndsARunningQuery) {
  struct Case {
    std::string what;
    // Receives the family of the running query, because a newer token or a cancel concerns that
    // family; the metadata save takes no family.
    std::function<void(RecordsQueryFamily)> overtake;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer request", [&](RecordsQueryFamily f) { services_->query_runtime().issue_token(f); },
       "detail_matrix: superseded by a newer request"},
      {"cancel", [&](RecordsQueryFamily f) { services_->cancel_records_query_family(f); },
       "detail_matrix: superseded by a newer request"},
      {"metadata save", [&](RecordsQueryFamily) { services_->invalidate_records_queries(); },
       "detail_matrix: superseded by a newer request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda holds c by reference. It is replaced on each round and cleared after the loop,
    // before the cases go away.
    records_query::testing::set_token_drawn_hook(
        [&](const records_query_context::RecordsQueryContext&, RecordsQueryFamily family,
            records_query_runtime::RecordsQueryToken) { c.overtake(family); });
    // The two perspectives take different routes, receiver rows through the plain statement and
    // stations through the metadata plan, and both must stop with the same error.
    for (auto perspective : {MatrixPerspective::receiver_serial, MatrixPerspective::receiver_station}) {
      auto ctx = context();
      auto answer = run_detail_matrix(ctx, day_grid(perspective));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, records_query_context::RecordsQueryError::Kind::superseded);
      EXPECT_EQ(answer.error().message, c.message);
    }
    // The hook is still set, so another command is overtaken in the same way; only the command
    // name at the front of the message differs.
    auto ctx = context();
    auto bin = run_bin_detail(ctx, {MatrixPerspective::receiver_serial, "R1", kDay0, kDay0 + kDay, std::nullopt,
                                    std::nullopt, std::nullopt});
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error().message, "bin_detail: superseded by a newer request");
  }
  // A save after the query finished its work: the answer is dropped at the state check.
  records_query::testing::set_token_drawn_hook({});
  // Order matters: the context keeps the state generation of the moment it was made, so the
  // invalidation has to come after context() and before the run. The token is drawn later and is
  // not overtaken, which is why the message speaks of the project state and not of a newer
  // request.
  auto ctx = context();
  services_->invalidate_records_queries();
  auto late = run_range_summary(ctx, {kDay0, kDay0 + kDay, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "range_summary: superseded by a newer project state");
}

// Works with marker rows: a row slipped into a temporary table by hand survives only if the next
// call leaves that table alone.
TEST_F(QueryLifeTest, AnUnchangedRepeatRewritesNoTemporaryTableAndAFailedRefillIsRedone) {
  // One lease is held throughout, since temporary tables belong to their connection and another
  // connection would not see them.
  auto lease = db_->lease_read_connection("test");
  ASSERT_TRUE(lease);
  auto& connection = lease->connection();
  auto count_of = [&](const std::string& sql) {
    auto result = connection.query(sql);
    EXPECT_TRUE(result) << result.error().message;
    auto chunk = result->next_chunk();
    // DuckDB's count(*) is a BIGINT, hence the 64-bit read of the single cell.
    return chunk->column(0).values<std::int64_t>()[0];
  };
  // The metadata tables.
  ASSERT_TRUE(metadata_resolution::ensure_metadata_tables(connection, resolution_));
  ASSERT_TRUE(connection.execute("INSERT INTO _corvantiline_metadata_transmitters VALUES ('marker', 'x')"));
  // Same resolution, so the tables are kept and the marker is still counted.
  ASSERT_TRUE(metadata_resolution::ensure_metadata_tables(connection, resolution_));
  EXPECT_EQ(count_of("SELECT count(*) FROM _corvantiline_metadata_transmitters WHERE transmitter_id = 'marker'"), 1);
  ASSERT_TRUE(connection.execute("DELETE FROM _corvantiline_metadata_resolution_state"));  // a refill that stopped
  // Without its state row the fill counts as incomplete, so the tables are refilled although the
  // resolution is unchanged. The marker disappears, and the attachments number 2 again, not 4, so
  // old rows are cleared before the new ones go in.
  ASSERT_TRUE(metadata_resolution::ensure_metadata_tables(connection, resolution_));
  EXPECT_EQ(count_of("SELECT count(*) FROM _corvantiline_metadata_transmitters WHERE transmitter_id = 'marker'"), 0);
  EXPECT_EQ(count_of("SELECT count(*) FROM _corvantiline_metadata_host_attachments"), 2);
  // The visible-row table: the same rows keep it, other rows (or another order) rewrite it.
  const std::vector<std::string> rows = {"R1", "R2"};
  auto scope = visible_row_scope(connection, MatrixPerspective::receiver_serial,
                                 query_scope::TransmitterScopeState::all_detected, rows, "receiver_serial");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->source, "visible_rows");
  // Two rows plus the marker make 3. The same list leaves them at 3, while the reversed list
  // rewrites the table and brings it back to 2.
  ASSERT_TRUE(connection.execute("INSERT INTO _corvantiline_matrix_visible_rows VALUES ('marker')"));
  ASSERT_TRUE(visible_row_scope(connection, MatrixPerspective::receiver_serial,
                                query_scope::TransmitterScopeState::all_detected, rows, "receiver_serial"));
  EXPECT_EQ(count_of("SELECT count(*) FROM _corvantiline_matrix_visible_rows"), 3);
  ASSERT_TRUE(visible_row_scope(connection, MatrixPerspective::receiver_serial,
                                query_scope::TransmitterScopeState::all_detected, {"R2", "R1"}, "receiver_serial"));
  EXPECT_EQ(count_of("SELECT count(*) FROM _corvantiline_matrix_visible_rows"), 2);
  // With all transmitters in scope, the predicate filters only missing and empty ids on the column
  // expression passed in; it does not narrow to the listed T1. An empty row list is reported as
  // its own source.
  auto transmitters = visible_row_scope(connection, MatrixPerspective::transmitter_id,
                                        query_scope::TransmitterScopeState::all_detected, {"T1"}, "x");
  EXPECT_EQ(transmitters->predicate, "x IS NOT NULL AND x != ''");
  EXPECT_EQ(visible_row_scope(connection, MatrixPerspective::transmitter_id,
                              query_scope::TransmitterScopeState::all_detected, {}, "x")->source, "empty");
}

// Each run gets its own context, and each take_events empties the list, so the events examined
// come from the run just before. That is also why the station grid is run twice, once for the cell
// timing and once for the plan timing.
TEST_F(QueryLifeTest, TimingEventsAndPlanExplanations) {
  // Every command's core_query_timing keys, in byte order.
  auto ctx = context();
  ASSERT_TRUE(run_detail_matrix(ctx, day_grid(MatrixPerspective::receiver_station)));
  auto cells = take_events("detail_matrix_cells_timing");
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0]["source"], "metadata_rollup_plan");
  EXPECT_EQ(cells[0]["row_scope_source"], "metadata_plan");
  auto ctx2 = context();
  ASSERT_TRUE(run_detail_matrix(ctx2, day_grid(MatrixPerspective::receiver_station)));
  auto plan = take_events("metadata_matrix_plan_timing");
  ASSERT_EQ(plan.size(), 1u);
  // The two pieces, 20 and 40 minutes, touch at 12:20, so they count as one window of 60 minutes.
  EXPECT_EQ(plan[0]["edge_span_micros"], 60 * kMinute);  // 12:00-12:20 and 12:20-13:00
  EXPECT_EQ(plan[0]["edge_window_count"], 1);
  EXPECT_EQ(plan[0]["rollup_source"], "hourly_rollup");
  auto ctx3 = context();
  ASSERT_TRUE(run_detail_matrix(ctx3, day_grid(MatrixPerspective::receiver_serial)));
  // Earlier takes have emptied the list, so entry 0 belongs to this run; at() throws if no event
  // was kept.
  const auto timing = take_events("core_query_timing").at(0);
  std::vector<std::string> keys;
  for (auto it = timing.begin(); it != timing.end(); ++it) keys.push_back(it.key());
  // An exact comparison: a key added to or removed from the event fails here until the list is
  // changed in its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "aggregates_ms", "backend_dataset_memory_bytes", "bounded_rows_ms", "bucket_count",
                      "bucket_origin_micros", "bucket_width_micros", "cell_count", "cell_map_ms", "cell_source",
                      "cells_truncated", "command", "data_revision", "file_count", "grid_work_cells",
                      "hour_rollup_fallback_reason", "loaded", "metric", "perspective", "range_end_micros",
                      "range_start_micros", "record_count", "row_count", "row_index_ms", "row_source",
                      "rows_returned", "rows_truncated", "scope_ms", "source", "span_micros", "total_ms"}));
  // Two receivers times 24 hourly buckets; that the data also has 48 detections is a coincidence.
  EXPECT_EQ(timing["grid_work_cells"], 48);
  // Comes from the load status that context() fills in, not from the 48 rows in the database.
  EXPECT_EQ(timing["record_count"], 42);

  // With explanation and variants on and threshold 0, a roll-up statement over materialised rows is
  // explained as itself and then four variants, in order.
  setenv("CORVANTILINE_DETAIL_MATRIX_EXPLAIN", " On ", 1);
  setenv("CORVANTILINE_DETAIL_MATRIX_EXPLAIN_VARIANTS", "TRUE", 1);
  setenv("CORVANTILINE_DETAIL_MATRIX_EXPLAIN_THRESHOLD_MS", "0", 1);
  auto ctx4 = context();
  ASSERT_TRUE(run_detail_matrix(ctx4, day_grid(MatrixPerspective::receiver_serial)));
  auto explained = take_events("detail_matrix_explain_analyze");
  std::vector<std::string> variants;
  for (const auto& e : explained) {
    variants.push_back(e["variant"].get<std::string>());
    EXPECT_EQ(e["outcome"], "success") << e.dump();
    EXPECT_EQ(e["threshold_ms"], 0.0);
  }
  EXPECT_EQ(variants, (std::vector<std::string>{"baseline", "no_distinct_count", "no_order_by", "two_stage_distinct",
                                                "explicit_joins"}));
  // A raw statement: the baseline only. The metadata path: never explained.
  auto raw = day_grid(MatrixPerspective::receiver_serial);
  // One microsecond past the hour, the range no longer lines up with the hourly roll-up and the
  // raw statement is used. The first detection lies 7 microseconds past the hour, so no row is
  // lost.
  raw.range_start_micros += 1;
  auto ctx5 = context();
  ASSERT_TRUE(run_detail_matrix(ctx5, raw));
  EXPECT_EQ(take_events("detail_matrix_explain_analyze").size(), 1u);
  // The environment still asks for explanations here, so the empty result is due to the metadata
  // path itself.
  auto ctx6 = context();
  ASSERT_TRUE(run_detail_matrix(ctx6, day_grid(MatrixPerspective::receiver_station)));
  EXPECT_TRUE(take_events("detail_matrix_explain_analyze").empty());
  // Instrumentation off: nothing is built or recorded, whatever the environment says.
  instrumentation_on_ = false;
  auto ctx7 = context();
  ASSERT_TRUE(run_detail_matrix(ctx7, day_grid(MatrixPerspective::receiver_serial)));
  // Reads the list directly because an event of any name would be wrong here, and take_events
  // looks at one name. The take before this run left the list empty.
  std::lock_guard lock(events_mutex_);
  EXPECT_TRUE(events_.empty());
}

// The threshold is a decimal number, finite and not negative, read alike under any locale; anything
// else is 500.
TEST(ExplainThreshold, IsADecimalNumberUnderAnyLocale) {
  constexpr const char* kVariable = "CORVANTILINE_DETAIL_MATRIX_EXPLAIN_THRESHOLD_MS";
  // The text must be a number as a whole once blanks around it are dropped: "12 ms" and "250,5"
  // give 500, not 12 or 250. Hexadecimal is refused, and 1e400 is too large for a double. An empty
  // value is set here, which differs from the unset variable tried in check_all.
  const std::pair<const char*, double> cases[] = {
      {"250", 250},   {" 250.5\t", 250.5}, {"0", 0},       {"-0", 0},       {"+7", 7},     {"1e3", 1000},
      {"-5", 500},    {"inf", 500},       {"NaN", 500},   {"1e400", 500},  {"abc", 500},  {"0x10", 500},
      {"250,5", 500}, {"", 500},          {"12 ms", 500},
  };
  const auto check_all = [&] {
    for (const auto& [text, threshold] : cases) {
      setenv(kVariable, text, 1);
      EXPECT_EQ(instrumentation::detail_matrix_explain_threshold_ms(), threshold) << text;
    }
    // Covers the variable being absent, and leaves the environment clean for later tests.
    unsetenv(kVariable);
    EXPECT_EQ(instrumentation::detail_matrix_explain_threshold_ms(), 500);
  };
  check_all();
  // Made after the first pass, so the same cases run under the starting locale and then under a
  // decimal comma. A locale-bound parser would stop at the point in 250.5 and accept 250,5.
  const corv::testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be made here";
  check_all();
}

// Every cell of an explanation is read as text; a cell that is not (another type, or NULL) ends the
// reading with its error instead of being read as something else.
TEST(ExplainText, ACellThatIsNotTextEndsTheReading) {
  // Needs no fixture: the reader works on any query result, so plain SELECT statements stand in
  // for explanations.
  auto db = records_db::open_in_memory();
  ASSERT_TRUE(db);
  auto lease = db->lease_read_connection("test");
  ASSERT_TRUE(lease);
  const auto read = [&](const std::string& sql) {
    auto result = lease->connection().query(sql);
    EXPECT_TRUE(result) << sql;
    return instrumentation::explain_text_of(*result);
  };
  // Cells are joined by tabs and rows by line breaks, with none after the last row.
  const auto text = read("SELECT * FROM (VALUES ('a', 'b'), ('c', 'd')) t(k, v)");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->text, "a\tb\nc\td");
  EXPECT_EQ(text->row_count, 2u);
  // Each statement breaks the rule in its second cell in a different way: a number, a NULL of the
  // right type, and a BLOB, which holds bytes but is not text. The message counts columns from 0
  // and rows from 1, so the second cell of the first row is column 1 of row 1.
  for (const std::string sql : {"SELECT 'a', 1", "SELECT 'a', NULL::VARCHAR", "SELECT 'a', 'b'::BLOB"}) {
    const auto failed = read(sql);
    ASSERT_FALSE(failed) << sql;
    EXPECT_EQ(failed.error().message, "explain column 1 of row 1 is not text") << sql;
  }
}

}  // namespace
}  // namespace corv::records_matrix::testing
