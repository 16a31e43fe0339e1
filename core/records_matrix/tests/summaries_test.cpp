// The range and ranked summaries and the bin detail over a test-built database.

#include <gtest/gtest.h>

#include "core/records_matrix/executors.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_matrix/tests/matrix_fixture.h"

namespace corv::records_matrix::testing {
namespace {

// Three receivers; transmitters A, B with 5 detections each and C with 2 in day 0; R1's own
// transmitter "R1-own" heard as a self transmission; one detection repeated (same receiver, time,
// transmitter) in a second file; events of each table.
class SummariesTest : public MatrixFixture {
 protected:
  // The day's detections come to 5 + 5 + 2 + 1 = 13 from four transmitter ids and three receivers,
  // and the tests below check against these numbers. The small offsets of 10, 20 and 30
  // microseconds keep the detections in the first hours just after each hour's start, so moving a
  // range's start or end by part of an hour changes the counts in a known way.
  void SetUp() override {
    MatrixFixture::SetUp();
    for (int i = 0; i < 5; ++i) detections_.push_back({"R1", kDay0 + i * kHour + 10, "A"});
    for (int i = 0; i < 5; ++i) detections_.push_back({"R2", kDay0 + i * kHour + 20, "B"});
    for (int i = 0; i < 2; ++i) detections_.push_back({"R3", kDay0 + i * kHour + 30, "C"});
    // Must stay the last element: ReceiversOwnIdsFollowTheDatabaseServed drops it with end() - 1
    // to build a database without "R1-own".
    detections_.push_back({"R1", kDay0 + 7 * kHour, "R1-own", "PPM_SELF"});
    // Listed in neither table order nor time order, so the order the tests expect has to come from
    // the queries. The event at hour 30 falls in day 1 and must not be counted for day 0.
    events_ = {{"EVENT_OFFLOAD", "R2", kDay0 + 3 * kHour, ""},
               {"EVENT", "R1", kDay0 + 2 * kHour, "hello"},
               {"EVENT_FAULT", "R1", kDay0 + 2 * kHour, ""},
               {"EVENT", "R1", kDay0 + 30 * kHour, "outside"}};
    build(detections_, events_);
  }

  // Runs one range summary and hands back its result, and also its timing event when the caller
  // passes a place for it. A failed run is reported as a test failure and gives an empty result,
  // so the caller's own checks still run.
  RangeSummaryResult range(RangeSummaryArgs args, json::Value* timing = nullptr) {
    // Takes the events of earlier calls out of the way, so that at(0) below is the event of this
    // run.
    take_events("");
    auto ctx = context();
    auto answer = run_range_summary(ctx, args);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. The message is built on failure alone, so error() isn't read from a good answer.
    EXPECT_TRUE(answer) << answer.error().message;
    if (timing) *timing = take_events("core_query_timing").at(0);
    return answer ? *answer : RangeSummaryResult{};
  }
  RankedSummaryResult ranked(RankedSummaryArgs args, json::Value* timing = nullptr) {
    take_events("");
    auto ctx = context();
    auto answer = run_ranked_summary(ctx, args);
    EXPECT_TRUE(answer) << answer.error().message;
    if (timing) *timing = take_events("core_query_timing").at(0);
    return answer ? *answer : RankedSummaryResult{};
  }
  BinDetailResult bin(BinDetailArgs args) {
    auto ctx = context();
    auto answer = run_bin_detail(ctx, args);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : BinDetailResult{};
  }

  std::vector<Detection> detections_;
  std::vector<Event> events_;
};

TEST_F(SummariesTest, RangeSummaryTotalsRatesAndEventsOnEachSource) {
  json::Value timing;
  // The fields are start, end, transmitter scope, include received and include self. Flags left
  // unset count both kinds, which is why the total of 13 holds the one self transmission.
  auto day = range({kDay0, kDay0 + kDay, std::nullopt, std::nullopt, std::nullopt}, &timing);
  EXPECT_EQ(timing["source"], "daily_rollup");
  EXPECT_EQ(day.total_detections, 13u);
  EXPECT_EQ(day.distinct_transmitter_ids, 4u);
  EXPECT_EQ(day.distinct_receiver_serials, 3u);
  EXPECT_DOUBLE_EQ(day.detection_rate_per_hour, 13.0 / 24);
  // EVENT counts 1 and not 2 because its second row is at hour 30. EVENT_INIT has no rows and is
  // left out of the list instead of being shown with 0.
  EXPECT_EQ(day.event_counts,
            (std::vector<EventCount>{{"EVENT", 1}, {"EVENT_FAULT", 1}, {"EVENT_OFFLOAD", 1}}));
  // Two whole hours don't end on a day, so the hourly table answers. Hours 0 and 1 hold two
  // detections each of A, B and C, making 6, or 3 an hour. The end is exclusive, so the events at
  // exactly hour 2 are left out.
  auto hours = range({kDay0, kDay0 + 2 * kHour, std::nullopt, std::nullopt, std::nullopt}, &timing);
  EXPECT_EQ(timing["source"], "hourly_rollup");
  EXPECT_EQ(hours.total_detections, 6u);
  EXPECT_DOUBLE_EQ(hours.detection_rate_per_hour, 3.0);
  EXPECT_TRUE(hours.event_counts.empty());
  // A start at half past fits neither roll-up, so the raw rows are read. The first detections of
  // A, B and C lie before the start, which leaves 13 - 3 = 10.
  auto raw = range({kDay0 + 30 * kMinute, kDay0 + kDay, std::nullopt, std::nullopt, std::nullopt}, &timing);
  EXPECT_EQ(timing["source"], "duckdb");
  EXPECT_EQ(timing["hour_rollup_fallback_reason"], "range_start_not_hour_aligned");
  EXPECT_EQ(raw.total_detections, 10u);
  // Received only, self only, neither: the events are reported all the same.
  EXPECT_EQ(range({kDay0, kDay0 + kDay, std::nullopt, true, false}).total_detections, 12u);
  EXPECT_EQ(range({kDay0, kDay0 + kDay, std::nullopt, false, true}).total_detections, 1u);
  // With both flags off the kind filter rejects every detection, yet the three event tables still
  // report, because the filter is about detections alone.
  auto none = range({kDay0, kDay0 + kDay, std::nullopt, false, false});
  EXPECT_EQ(none.total_detections, 0u);
  EXPECT_EQ(none.distinct_transmitter_ids, 0u);
  EXPECT_EQ(none.event_counts.size(), 3u);
  // A scope of listed ids; a scope whose ids are all blank counts every transmitter.
  payloads::TransmitterIdScopeArgs scope{payloads::TransmitterIdCriteria{{"C", " A "}}};
  // C gives 2 and A gives 5. The padded " A " has to be trimmed before it is compared, or the
  // total would be 2.
  EXPECT_EQ(range({kDay0, kDay0 + kDay, scope, std::nullopt, std::nullopt}).total_detections, 7u);
  payloads::TransmitterIdScopeArgs blank{payloads::TransmitterIdCriteria{{" "}}};
  EXPECT_EQ(range({kDay0, kDay0 + kDay, blank, std::nullopt, std::nullopt}).total_detections, 13u);
}

TEST_F(SummariesTest, RankedPagesTiesAndTotals) {
  // Fixes the day and leaves the scope and both kind flags unset, so the calls below differ in
  // page and mode alone.
  auto args = [](std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                 RankedSummaryMode mode = RankedSummaryMode::transmitter_id) {
    return RankedSummaryArgs{kDay0, kDay0 + kDay, mode, std::nullopt, std::nullopt, std::nullopt, limit, offset};
  };
  json::Value timing;
  // A and B tie at 5 and come in id order, which keeps pages stable between calls. The row count
  // of 4 and the total of 13 cover the whole ranking, not the page of two.
  auto first = ranked(args(2, std::nullopt), &timing);
  EXPECT_EQ(first.rows, (std::vector<RankedSummaryRow>{{"A", 5, false}, {"B", 5, false}}));
  EXPECT_EQ(first.row_count, 4u);
  EXPECT_EQ(first.total_count, 13u);
  EXPECT_EQ(timing["limit"], 2);
  EXPECT_EQ(timing["offset"], 0);
  // The second page takes up at the third row. "R1-own" carries the flag of a receiver's own
  // transmitter because it was heard as a self transmission.
  EXPECT_EQ(ranked(args(2, 2)).rows,
            (std::vector<RankedSummaryRow>{{"C", 2, false}, {"R1-own", 1, true}}));
  // An offset beyond the fourth row gives no rows but must keep both totals, so they can't be
  // taken from the rows of the page.
  auto past = ranked(args(2, 9));
  EXPECT_TRUE(past.rows.empty());
  EXPECT_EQ(past.row_count, 4u);
  EXPECT_EQ(past.total_count, 13u);
  // The timing event reports the limit after clamping: 0 is raised to 1, 5000 is cut to 1000, and
  // a missing limit becomes 80.
  for (auto [limit, used] : {std::pair<std::optional<std::uint32_t>, int>{0, 1}, {5000, 1000}, {std::nullopt, 80}}) {
    ranked(args(limit, std::nullopt), &timing);
    EXPECT_EQ(timing["limit"], used);
  }
  // R1 reaches 6 through its five detections of A and its one self transmission. The
  // own-transmitter flag stays false for receivers.
  auto receivers = ranked(args(std::nullopt, std::nullopt, RankedSummaryMode::receiver_serial));
  EXPECT_EQ(receivers.rows, (std::vector<RankedSummaryRow>{{"R1", 6, false}, {"R2", 5, false}, {"R3", 2, false}}));
  // Events mode doesn't page: a limit of 1 and an offset of 7 still give all three rows. Equal
  // counts are listed by event type.
  auto events = ranked(args(1, 7, RankedSummaryMode::events), &timing);
  EXPECT_EQ(events.rows, (std::vector<RankedSummaryRow>{{"EVENT", 1, false}, {"EVENT_FAULT", 1, false},
                                                         {"EVENT_OFFLOAD", 1, false}}));
  EXPECT_EQ(events.total_count, 3u);
  EXPECT_EQ(timing["hour_rollup_fallback_reason"], "events_mode");
}

// The receivers' own ids are kept per database: a rebuilt database where "A" became a receiver's
// own transmitter (and "R1-own" is gone) marks "A", in rankings and in a bin's top entities.
TEST_F(SummariesTest, ReceiversOwnIdsFollowTheDatabaseServed) {
  const RankedSummaryArgs args{kDay0, kDay0 + kDay, RankedSummaryMode::transmitter_id, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt};
  const BinDetailArgs cell{MatrixPerspective::receiver_serial, "R1", kDay0, kDay0 + kDay, std::nullopt, std::nullopt,
                           std::nullopt};
  EXPECT_EQ(ranked(args).rows, (std::vector<RankedSummaryRow>{{"A", 5, false}, {"B", 5, false}, {"C", 2, false},
                                                              {"R1-own", 1, true}}));
  // The bin is R1's row over the whole day, so its entities are the transmitters R1 heard: A five
  // times and its own once.
  EXPECT_EQ(bin(cell).top_entities, (std::vector<RankedSummaryRow>{{"A", 5, false}, {"R1-own", 1, true}}));
  // Drops the "R1-own" detection that SetUp added last.
  std::vector<Detection> rebuilt(detections_.begin(), detections_.end() - 1);
  // The self transmission is now A's, which makes A one of the receivers' own ids.
  rebuilt.push_back({"R1", kDay0 + 7 * kHour, "A", "PPM_SELF"});
  build(rebuilt, events_);
  // The mark belongs to the id and not to single detections, so all six of A's are one marked row
  // though five were ordinary. Ids remembered from the first database would leave A unmarked here.
  EXPECT_EQ(ranked(args).rows,
            (std::vector<RankedSummaryRow>{{"A", 6, true}, {"B", 5, false}, {"C", 2, false}}));
  EXPECT_EQ(bin(cell).top_entities, (std::vector<RankedSummaryRow>{{"A", 6, true}}));
}

TEST_F(SummariesTest, RollUpsCountARepeatedDetectionOnceAndRawRowsTwice) {
  // The same detection of R1 in a second file: DET holds it twice.
  detections_.push_back({"R1", kDay0 + 10, "A"});
  auto repeated = detections_;
  // The order of these statements matters. R1's record count is lowered before file 9 is added,
  // because file 9 also has the serial R1 and would otherwise have its own count lowered from 1 to
  // 0.
  build(repeated, events_, true,
        "UPDATE \"DET\" SET _project_file_id = 9 WHERE _file_record_offset = (SELECT max(_file_record_offset) FROM "
        "\"DET\"); UPDATE _project_file SET record_count = record_count - 1 WHERE receiver_serial = 'R1'; INSERT INTO "
        "_project_file VALUES (9, 'logs/R1-copy.csv', 'R1-copy.csv', 'R1', NULL, 1, 0)");
  // Counts the surplus rows: 14 rows less 13 distinct triples of receiver, time and transmitter
  // gives 1. The assertion stops the test if the setup didn't produce exactly one repeat, as the
  // comparison below would then mean nothing.
  const auto repeats = column(
      "SELECT CAST(count(*) - count(DISTINCT (trim(\"Serial Number\"), \"Device Time (UTC)\", trim(\"Full ID\"))) "
      "AS VARCHAR) FROM \"DET\"");
  ASSERT_EQ(repeats, std::vector<std::string>{"1"});
  const auto rollup = range({kDay0, kDay0 + kDay, std::nullopt, std::nullopt, std::nullopt});
  // Starting one microsecond later forces the raw rows without losing a detection, since the first
  // is at 10 microseconds. Both ranges therefore cover the same detections, and the difference of
  // one is the repeat.
  const auto raw = range({kDay0 + 1, kDay0 + kDay, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(raw.total_detections, rollup.total_detections + 1);
  EXPECT_EQ(raw.distinct_transmitter_ids, rollup.distinct_transmitter_ids);
  EXPECT_EQ(raw.distinct_receiver_serials, rollup.distinct_receiver_serials);
}

TEST_F(SummariesTest, BinDetailTopTenAndDistinctCount) {
  std::vector<Detection> many;
  // Makes eleven transmitters, X10 to X20, where X(10 + t) has t + 1 detections. The counts run
  // from 1 to 11 without ties and add up to 66.
  for (int t = 0; t < 11; ++t) {
    for (int k = 0; k <= t; ++k) many.push_back({"R9", kDay0 + t * kMinute + k, "X" + std::to_string(10 + t)});
  }
  // Lies exactly on the end of the first bin, so it belongs to the second.
  many.push_back({"R9", kDay0 + kHour, "R9-own", "PPM_SELF"});
  build(many);
  auto detail = bin({MatrixPerspective::receiver_serial, "R9", kDay0, kDay0 + kHour, std::nullopt, std::nullopt,
                     std::nullopt});
  // The distinct count is taken over all eleven transmitters, while the list stops at ten. X10
  // with its single detection is the one cut, so the last entry is X11 with 2.
  EXPECT_EQ(detail.distinct_opposite_count, 11u);
  EXPECT_EQ(detail.detection_count, 66u);
  EXPECT_DOUBLE_EQ(detail.detection_rate_per_hour, 66.0);
  ASSERT_EQ(detail.top_entities.size(), 10u);
  EXPECT_EQ(detail.top_entities.front(), (RankedSummaryRow{"X20", 11, false}));
  EXPECT_EQ(detail.top_entities.back(), (RankedSummaryRow{"X11", 2, false}));
  // The bin that starts where the first one ended holds the boundary detection, and nothing else.
  auto with_own = bin({MatrixPerspective::receiver_serial, "R9", kDay0 + kHour, kDay0 + 2 * kHour, std::nullopt,
                       std::nullopt, std::nullopt});
  EXPECT_EQ(with_own.top_entities, (std::vector<RankedSummaryRow>{{"R9-own", 1, true}}));
  // Seen from a transmitter, the opposite entities are the receivers that heard it.
  auto transmitter = bin({MatrixPerspective::transmitter_id, "X20", kDay0, kDay0 + kHour, std::nullopt,
                          std::nullopt, std::nullopt});
  EXPECT_EQ(transmitter.top_entities, (std::vector<RankedSummaryRow>{{"R9", 11, false}}));
  EXPECT_TRUE(transmitter.events.empty());
}

TEST_F(SummariesTest, BinDetailKeepsTheEarliestTwoHundredEventsOfAllTables) {
  // 150 EVENT rows late in the bin, 100 EVENT_FAULT rows early: the earliest 200 hold every fault.
  std::vector<Event> events;
  // These rows go in first and their table also sorts first, so the faults can lead the result
  // only if the events of all tables are merged by time before the cut.
  for (int i = 0; i < 150; ++i) events.push_back({"EVENT", "R1", kDay0 + kHour + 1000 + i, "e"});
  for (int i = 0; i < 100; ++i) events.push_back({"EVENT_FAULT", "R1", kDay0 + kHour + i, ""});
  build(detections_, events);
  BinDetailArgs args{MatrixPerspective::receiver_serial, "R1", kDay0 + kHour, kDay0 + 2 * kHour, std::nullopt,
                     std::nullopt, std::nullopt};
  auto detail = bin(args);
  ASSERT_EQ(detail.events.size(), 200u);
  EXPECT_TRUE(detail.events_truncated);
  EXPECT_EQ(detail.events.front().event_type, "EVENT_FAULT");
  // Indexes 0 to 99 are the hundred faults and 100 to 199 the first hundred EVENT rows. The last
  // one kept is therefore at 1000 + 99 = 1099.
  EXPECT_EQ(detail.events[99].event_type, "EVENT_FAULT");
  EXPECT_EQ(detail.events[100].time_micros, kDay0 + kHour + 1000);
  EXPECT_EQ(detail.events.back().time_micros, kDay0 + kHour + 1099);
  EXPECT_EQ(detail.events.front().source, "R1.csv");
  EXPECT_EQ(detail.events.front().serial, "R1");
  events.resize(200);  // 150 EVENT and 50 EVENT_FAULT
  build(detections_, events);
  detail = bin(args);
  // Exactly 200 events fit, so the flag must be off: it tells that events were left out, not that
  // the limit was reached.
  EXPECT_EQ(detail.events.size(), 200u);
  EXPECT_FALSE(detail.events_truncated);
}

TEST_F(SummariesTest, TextsThatLookLikeSqlStayValues) {
  // The quote would end an SQL string literal early if the serial were pasted into a statement.
  // Found as a value, it matches its one detection.
  const std::string odd = "R1'; DROP TABLE \"DET\"; --";
  build({{odd, kDay0 + 5, "A\"; x"}});
  auto detail = bin({MatrixPerspective::receiver_serial, odd, kDay0, kDay0 + kHour, std::nullopt, std::nullopt,
                     std::nullopt});
  EXPECT_EQ(detail.detection_count, 1u);
  // The scope's ids take another way into SQL than the bin's serial, so this id with a double
  // quote and a semicolon is tried there too.
  payloads::TransmitterIdScopeArgs scope{payloads::TransmitterIdCriteria{{"A\"; x"}}};
  EXPECT_EQ(range({kDay0, kDay0 + kDay, scope, std::nullopt, std::nullopt}).total_detections, 1u);
  EXPECT_EQ(column("SELECT CAST(count(*) AS VARCHAR) FROM \"DET\""), std::vector<std::string>{"1"});
}

TEST_F(SummariesTest, IdsPaddedWithTheProgramsWhiteSpaceAreOneIdForTheMatrixTheRollUpsAndTheRecordsQueries) {
  // A line separator, a tab, a next-line and an ideographic space: white space to the program, and
  // all but the last kept by SQL's own trim. One of R1's serials padded too.
  const std::vector<Detection> padded = {{"R1", kDay0 + 5, "T1"},
                                         {"R1", kDay0 + 6, "\u2028T1\t"},
                                         {"R1", kDay0 + 7, "T1\u3000"},
                                         {"R1", kDay0 + 8, "\u0085T1"},
                                         {"R2", kDay0 + 9, "T2"}};
  // chr(8232) is the line separator U+2028, here put in front of one stored serial.
  const std::string pad_serial = "UPDATE \"DET\" SET \"Serial Number\" = chr(8232) || 'R1' WHERE _file_record_offset = 2";
  payloads::TransmitterIdScopeArgs t1{payloads::TransmitterIdCriteria{{"T1"}}};
  // The same checks run on both sources, so raw rows and roll-ups must agree on what counts as one
  // id.
  for (bool rollups : {false, true}) {
    SCOPED_TRACE(rollups ? "roll-ups" : "raw rows");
    build(padded, {}, rollups, pad_serial);
    if (rollups) {  // the roll-ups are rebuilt after the padding
      auto guard = db_->lock_connection("test");
      ASSERT_TRUE(guard);
      // Both tables are emptied before the rebuild, so what they hold afterwards is computed from
      // the padded serial.
      ASSERT_TRUE(guard->connection().execute("DELETE FROM _det_day_receiver_transmitter_rollup; DELETE FROM "
                                              "_det_hour_receiver_transmitter_rollup"));
      ASSERT_TRUE(records_db::rebuild_det_rollups(guard->connection()));
    }
    json::Value timing;
    const auto summary = range({kDay0, kDay0 + kDay, std::nullopt, std::nullopt, std::nullopt}, &timing);
    // The range is aligned to days in both passes, so the source changes only with the presence of
    // the roll-up tables.
    EXPECT_EQ(timing["source"], rollups ? "daily_rollup" : "duckdb");
    EXPECT_EQ(summary.total_detections, 5u);
    // The four spellings of T1 fold into one id, and the padded serial into R1.
    EXPECT_EQ(summary.distinct_transmitter_ids, 2u);
    EXPECT_EQ(summary.distinct_receiver_serials, 2u);
    auto ctx = context();
    auto rows = run_detail_matrix_rows(ctx, {MatrixPerspective::transmitter_id, std::nullopt});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, (std::vector<std::string>{"T1", "T2"}));
    // Four only if the row with the padded serial is found under "R1" as well.
    EXPECT_EQ(bin({MatrixPerspective::receiver_serial, "R1", kDay0, kDay0 + kHour, std::nullopt, std::nullopt,
                   std::nullopt}).detection_count, 4u);
    // The records queries' scope finds the same detections as the matrix's.
    EXPECT_EQ(range({kDay0, kDay0 + kDay, t1, std::nullopt, std::nullopt}).total_detections, 4u);
    auto query_ctx = context();
    // The scope is passed twice, in the arguments and in the filter made from them.
    auto ids = query::det_id_summary(query_ctx, {kDay0, kDay0 + kDay, std::nullopt, std::nullopt, t1},
                                     query_scope::records_filter_from_args(std::nullopt, std::nullopt, t1));
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(ids->total_count, 4u);
  }
}

TEST_F(SummariesTest, EmptyAnswersWithoutADatabase) {
  // A context without a database: the commands must succeed with empty results instead of failing.
  auto ctx = context(false);
  take_events("");
  auto summary = run_range_summary(ctx, {kDay0, kDay0 + kHour, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->total_detections, 0u);
  auto ranked_answer = run_ranked_summary(ctx, {kDay0, kDay0 + kHour, RankedSummaryMode::receiver_serial,
                                                std::nullopt, std::nullopt, std::nullopt, 5, 3});
  ASSERT_TRUE(ranked_answer);
  EXPECT_EQ(ranked_answer->mode, RankedSummaryMode::receiver_serial);
  auto detail = run_bin_detail(ctx, {MatrixPerspective::receiver_station, "S'A", kDay0, kDay0 + kHour,
                                     std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(detail);
  // The answer still names the row that was asked for, quote included.
  EXPECT_EQ(detail->row_id, "S'A");
  const auto timings = take_events("core_query_timing");
  // One event for each of the three calls, in call order, so index 1 is the ranked summary.
  ASSERT_EQ(timings.size(), 3u);
  for (const auto& t : timings) EXPECT_EQ(t["source"], "none");
  // The ranked event carries the page the query would have used, as with a database.
  EXPECT_EQ(timings[1]["limit"], 5);
  EXPECT_EQ(timings[1]["offset"], 3);
  // Bad arguments are an error even without a database. Equal bounds are refused too, since an end
  // that is exclusive would leave nothing in the range.
  EXPECT_EQ(run_range_summary(ctx, {5, 5, std::nullopt, std::nullopt, std::nullopt}).error().message,
            "range_summary: end must exceed start (5 >= 5)");
}

}  // namespace
}  // namespace corv::records_matrix::testing
