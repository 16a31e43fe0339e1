// The shared pieces of detection queries, as data in and answers out: bucket widths and window
// bounds at the 64-bit limits, the roll-up choice and its fallback reasons, request checks, the
// transmitter scope table and filters, the white-space trim in SQL, the diagnostic vocabulary and
// the bounded caches.

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "core/backend_session/backend_services.h"
#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/records_db/records_db.h"
#include "core/records_query/diagnostic_quantities.h"
#include "core/records_query/diagnostics_cache.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/request_checks.h"
#include "core/records_query/time_buckets.h"
#include "core/records_query_context/records_query_context.h"
#include "tests/support/test_support.h"

namespace corv {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kHour = map_query::kHourMicros;
constexpr std::int64_t kDay = map_query::kDayMicros;

// Gives each test a fresh in-memory database and one leased connection, held for the whole test,
// so tables that a test drops or fills stay that way for its later statements.
class InMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = records_db::open_in_memory();
    ASSERT_TRUE(db);
    // The database moves to its final place before the lease is taken from it. Taking the lease
    // first would leave it drawn from an object that is then moved away.
    db_.emplace(std::move(*db));
    auto lease = db_->lease_read_connection("test");
    ASSERT_TRUE(lease);
    lease_.emplace(std::move(*lease));
  }
  duckdb::Connection& connection() { return lease_->connection(); }
  // The single text cell of `sql`, or "NULL".
  std::string text(const std::string& sql) {
    // Only the first cell of the first row is read, and it is read as text, so queries giving
    // other types cast to VARCHAR. A failed query records a test failure and answers an empty
    // string, which differs from the "NULL" of a missing or NULL cell.
    auto result = connection().query(sql);
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
    if (!result) return "";
    auto chunk = result->next_chunk();
    if (!chunk || !chunk->column(0).is_valid(0)) return "NULL";
    return std::string(chunk->column(0).text(0));
  }
  // Declared before the lease, so that the lease is destroyed first and goes back while its
  // database still exists.
  std::optional<records_db::RecordsDb> db_;
  std::optional<records_db::RecordsConnectionLease> lease_;
};

TEST(BucketWidth, ClampsBetweenTheSpanOver4096AndTheSpan) {
  struct Case {
    std::int64_t start, end, requested, width;
  };
  // Two hours are 7,200,000,000 micros, and divided by 4096 that is 1,757,812 after rounding down;
  // a requested 0 or -5 is raised to it. One hour passes unchanged, and 2.5 hours is cut to the
  // span. A span of 4,000 divides to 0, so the floor of 1 applies. From kMin to kMax the span is
  // 2^64 - 1, which gives 2^52 - 1 and would overflow if computed in signed arithmetic.
  for (const Case& c : std::vector<Case>{{0, 7'200'000'000, 0, 1'757'812},
                                         {0, 7'200'000'000, -5, 1'757'812},
                                         {0, 7'200'000'000, 3'600'000'000, 3'600'000'000},
                                         {0, 7'200'000'000, 9'000'000'000, 7'200'000'000},
                                         {0, 4'000, 0, 1},
                                         {0, 4'096'000, 1, 1'000},
                                         {0, 10, 50, 10},
                                         {kMin, kMax, 0, 4'503'599'627'370'495},
                                         {kMin, kMax, kMax, kMax}}) {
    EXPECT_EQ(query::effective_bucket_width(c.start, c.end, c.requested), c.width) << c.start << " " << c.requested;
  }
}

TEST(WindowBounds, PutTheOddMicrosecondAfterTheCursorAndSaturate) {
  struct Case {
    std::int64_t cursor, window, start, end;
  };
  // A window of 5 splits into 2 before and 3 after the cursor: 998 to 1003. A window of 1 has
  // nothing before it. At kMin + 1 with a window of 10, the start would fall below kMin and stops
  // there, while the end is still kMin + 6. At kMax the end stops instead, so a saturated window
  // is shorter than asked.
  for (const Case& c : std::vector<Case>{{1000, 5, 998, 1003},
                                         {1000, 1, 1000, 1001},
                                         {kMin + 1, 10, kMin, -9'223'372'036'854'775'802},
                                         {kMax, 10, kMax - 5, kMax},
                                         {0, kMax, -(kMax / 2), kMax / 2 + 1},
                                         {kMax, kMax, kMax - kMax / 2, kMax}}) {
    const auto bounds = query::det_window_bounds(c.cursor, c.window);
    EXPECT_EQ(bounds.start, c.start) << c.cursor << " " << c.window;
    EXPECT_EQ(bounds.end, c.end) << c.cursor << " " << c.window;
  }
}

TEST(RequestChecks, NameTheCommandAndTheValues) {
  // Equal bounds are refused as well, because ranges are half open and this one would be empty.
  EXPECT_EQ(projection::validate_time_range(1000, 1000, "range_summary").error().message,
            "range_summary: end must exceed start (1000 >= 1000)");
  EXPECT_EQ(projection::validate_bucket_width(0, "detail_matrix").error().message,
            "detail_matrix: bucket_width_micros must be positive (0)");
  // The limit itself passes: 4096 whole hours make 4096 buckets. One more microsecond starts a
  // partial bucket, which counts in full and makes 4097.
  EXPECT_TRUE(projection::validate_bucket_count(0, 4096 * kHour, kHour, "detail_matrix"));
  EXPECT_EQ(projection::validate_bucket_count(0, 4096 * kHour + 1, kHour, "detail_matrix").error().message,
            "detail_matrix: bucket_width_micros produces 4097 buckets; maximum is 4096");
  EXPECT_EQ(projection::bucket_count(0, 10, 3), 4u);
  // The largest span with the smallest width: 2^64 - 1 buckets, the top of the unsigned range,
  // reached without wrapping.
  EXPECT_EQ(projection::bucket_count(kMin, kMax, 1), std::numeric_limits<std::uint64_t>::max());
  // An explicit 0 becomes 1 and does not fall back to the default of 80. Values past 1000 are cut
  // to 1000, also those too large for a signed 32-bit integer.
  for (auto [limit, page] : std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>>{
           {std::nullopt, 80}, {0, 1}, {1, 1}, {1000, 1000}, {1001, 1000}, {4'000'000'000u, 1000}}) {
    EXPECT_EQ(projection::ranked_summary_limit(limit), page);
  }
}

TEST_F(InMemory, TheRollupChoiceFallsBackDailyToHourlyToRawAndSaysWhy) {
  struct Case {
    std::int64_t start, end, width, origin;
    map_query::DetRollupChoice choice;
    std::optional<std::string_view> reason;
  };
  using map_query::DetRollupChoice;
  // Daily needs whole-day widths and a day-aligned origin: a width of 12 hours or an origin of one
  // hour moves the same range to hourly. Where several conditions fail, the order of the checks
  // decides the reason. With start and width both at half an hour the start is named, and for 5 to
  // 5 the empty range is named although 5 is not hour aligned either.
  const std::vector<Case> cases = {
      {0, 3 * kDay, 2 * kDay, 0, DetRollupChoice::daily, std::nullopt},
      {0, 3 * kDay, 12 * kHour, 0, DetRollupChoice::hourly, std::nullopt},
      {0, 3 * kDay, 2 * kDay, kHour, DetRollupChoice::hourly, std::nullopt},
      {-kHour, kHour, kHour, -kHour, DetRollupChoice::hourly, std::nullopt},
      {0, 3 * kDay, kHour * 3 / 2, 0, DetRollupChoice::raw, "bucket_width_not_whole_hours"},
      {0, 3 * kDay, kHour / 2, 0, DetRollupChoice::raw, "bucket_width_below_one_hour"},
      {kHour / 2, 3 * kDay, kHour / 2, 0, DetRollupChoice::raw, "range_start_not_hour_aligned"},
      {0, 3 * kDay - 1, kHour, 0, DetRollupChoice::raw, "range_end_not_hour_aligned"},
      {0, 3 * kDay, kHour, 1, DetRollupChoice::raw, "bucket_origin_not_hour_aligned"},
      {5, 5, kHour, 0, DetRollupChoice::raw, "invalid_range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*map_query::choose_bucket_rollup(*db_, connection(), c.start, c.end, c.width, c.origin), c.choice) << c.start;
    // The second function explains the first: it has to give a reason for each raw choice here and
    // none for daily or hourly ones, so the two must judge the same conditions.
    const auto reason = *map_query::validate_hour_buckets(*db_, connection(), c.start, c.end, c.width, c.origin);
    EXPECT_EQ(reason, c.choice == DetRollupChoice::raw ? c.reason : std::nullopt) << c.start;
  }
  // The first case above chose daily for this same request. With the day table gone it has to fall
  // to hourly, and the drop must be noticed through the same database handle.
  ASSERT_TRUE(connection().execute("DROP TABLE _det_day_receiver_transmitter_rollup"));
  EXPECT_EQ(*map_query::choose_bucket_rollup(*db_, connection(), 0, 3 * kDay, 2 * kDay, 0), DetRollupChoice::hourly);
  EXPECT_EQ(*map_query::choose_range_rollup(*db_, connection(), 0, kDay), DetRollupChoice::hourly);
  // With both tables gone only raw is left. The request itself is still well aligned, so the
  // reason names the missing table and not the range or the width.
  ASSERT_TRUE(connection().execute("DROP TABLE _det_hour_receiver_transmitter_rollup"));
  EXPECT_EQ(*map_query::choose_bucket_rollup(*db_, connection(), 0, 3 * kDay, 2 * kDay, 0), DetRollupChoice::raw);
  EXPECT_EQ(*map_query::validate_hour_buckets(*db_, connection(), 0, 3 * kDay, 2 * kDay, 0), "rollup_table_missing");
  EXPECT_EQ(*map_query::validate_hour_range(*db_, connection(), 0, kDay), "rollup_table_missing");
}

// Given the database, a read-only file handle's roll-up answers hold for the handle; the same file
// opened again after its tables changed is looked up afresh, and so is a writable handle every time.
TEST(RollupPresence, FollowsTheHandleAReopenedFileAndAWritableDatabase) {
  using map_query::DetRollupChoice;
  corv::testing::ScratchDir scratch;
  const auto file = scratch.path() / "records.duckdb";
  // Asks one handle the same questions twice, so an answer kept from the first pass is compared
  // with the second. Four choices come back, range then bucket in each pass, and callers expect
  // all four to be equal.
  const auto choices = [](const records_db::RecordsDb& database) {
    auto lease = database.lease_read_connection("test");
    EXPECT_TRUE(lease);
    std::vector<DetRollupChoice> seen;
    for (int repeat = 0; repeat < 2; ++repeat) {
      seen.push_back(*map_query::choose_range_rollup(database, lease->connection(), 0, kDay));
      seen.push_back(*map_query::choose_bucket_rollup(database, lease->connection(), 0, kDay, kDay, 0));
    }
    // The hour check must agree with the choices just seen: it reports the missing table only when
    // they fell to raw. Dropping the day table alone leaves it without a reason.
    EXPECT_EQ(*map_query::validate_hour_range(database, lease->connection(), 0, kDay),
              seen.back() == DetRollupChoice::raw ? std::optional<std::string_view>("rollup_table_missing") : std::nullopt);
    return seen;
  };
  // Each call opens a new handle and closes it on return. That makes every call a reopened file,
  // and leaves no reader open when the next drop opens the file for writing.
  const auto read_only = [&] {
    auto database = records_db::RecordsDb::open_read_only(file);
    EXPECT_TRUE(database) << database.error().message;
    return choices(*database);
  };
  // Opened for writing the file is emptied to the full schema again.
  const auto drop = [&](std::string_view table) {
    auto writable = records_db::RecordsDb::open_read_write(file);
    ASSERT_TRUE(writable);
    auto guard = writable->lock_connection("test");
    ASSERT_TRUE(guard);
    // Because opening for writing brings both tables back, dropping the hour table alone would
    // leave the day table present and the choice at daily. The condition keeps the day table from
    // being dropped twice when it is the one asked for.
    if (table != records_db::kDetDayRollupTable) {
      ASSERT_TRUE(guard->connection().execute("DROP TABLE " + std::string(records_db::kDetDayRollupTable)));
    }
    ASSERT_TRUE(guard->connection().execute("DROP TABLE " + std::string(table)));
  };
  // Creates the file with its full schema; the handle is a temporary and is closed again before
  // the first read.
  ASSERT_TRUE(records_db::RecordsDb::open_read_write(file));
  // The unchanged file is opened twice in a row, so that a fresh handle on the same path is also
  // seen to give the same answer.
  EXPECT_EQ(read_only(), std::vector(4, DetRollupChoice::daily));
  EXPECT_EQ(read_only(), std::vector(4, DetRollupChoice::daily));
  drop(records_db::kDetDayRollupTable);
  EXPECT_EQ(read_only(), std::vector(4, DetRollupChoice::hourly));
  drop(records_db::kDetHourRollupTable);
  EXPECT_EQ(read_only(), std::vector(4, DetRollupChoice::raw));

  auto memory = records_db::open_in_memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(choices(*memory), std::vector(4, DetRollupChoice::daily));
  {
    // The handle stays the same across this drop, unlike in the file cases, so only a new lookup
    // can turn daily into hourly. The guard ends with the block, before the next lease is taken.
    auto guard = memory->lock_connection("test");
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->connection().execute("DROP TABLE " + std::string(records_db::kDetDayRollupTable)));
  }
  EXPECT_EQ(choices(*memory), std::vector(4, DetRollupChoice::hourly));
}

TEST_F(InMemory, TheHourlyInteriorAndTheBucketExpression) {
  using map_query::TimeRange;
  const std::int64_t half = kHour / 2;
  // The start rounds up and the end rounds down to whole hours: 0:30 to 2:15 leaves 1:00 to 2:00.
  // From 0:30 to 1:15 both ends land on 1:00, nothing is left between them, and the answer is
  // none. Bounds already on the hour stay as they are.
  EXPECT_EQ(*map_query::hourly_inner_range(*db_, connection(), half, 2 * kHour + kHour / 4), (TimeRange{kHour, 2 * kHour}));
  EXPECT_EQ(*map_query::hourly_inner_range(*db_, connection(), half, kHour + kHour / 4), std::nullopt);
  EXPECT_EQ(*map_query::hourly_inner_range(*db_, connection(), kHour, 2 * kHour), (TimeRange{kHour, 2 * kHour}));
  // Rounding up must also hold before the epoch: -1.5 hours goes to -1 hour, not to -2, which
  // would reach outside the range.
  EXPECT_EQ(*map_query::hourly_inner_range(*db_, connection(), -3 * half, 0), (TimeRange{-kHour, 0}));
  // At the 64-bit limits the start must still be a whole hour; simply stopping at kMin would not
  // give one.
  EXPECT_EQ((*map_query::hourly_inner_range(*db_, connection(), kMin, kMax))->start % kHour, 0);
  EXPECT_EQ(map_query::bucket_start_sql("t", -kHour, kHour),
            "CAST(floor(CAST((t - (-3600000000)) AS DOUBLE) / 3600000000) AS BIGINT) * 3600000000 + (-3600000000)");
  // Floor before the origin: with origin 30 min and width 1 h, time 0 lies in the bucket from -30 min.
  EXPECT_EQ(text("SELECT CAST(" + map_query::bucket_start_sql("0", half, kHour) + " AS VARCHAR)"), std::to_string(-half));
}

TEST_F(InMemory, TheScopeTableHoldsTheLastListAndThePredicatesFollowTheFlags) {
  using query_scope::TransmitterScopeState;
  // Reads the scope table back in sorted order, so the comparison does not depend on the order of
  // insertion.
  const auto ids = [&] { return text("SELECT string_agg(transmitter_id, ',' ORDER BY transmitter_id) FROM _corvantiline_scope_transmitter_ids"); };
  // An absent list and an empty list mean opposite things: the first selects every transmitter,
  // the second none. They must not be folded into one state.
  EXPECT_EQ(*query_scope::ensure_scope_transmitter_ids(connection(), std::nullopt), TransmitterScopeState::all_detected);
  EXPECT_EQ(*query_scope::ensure_scope_transmitter_ids(connection(), std::vector<std::string>{}), TransmitterScopeState::empty);
  EXPECT_EQ(*query_scope::ensure_scope_transmitter_ids(connection(), std::vector<std::string>{"A", "B"}), TransmitterScopeState::listed);
  EXPECT_EQ(ids(), "A,B");
  // A new list replaces the stored one; had it been appended, the table would hold A, B and C.
  EXPECT_EQ(*query_scope::ensure_scope_transmitter_ids(connection(), std::vector<std::string>{"C"}), TransmitterScopeState::listed);
  EXPECT_EQ(ids(), "C");
  // A stored state row with the list's hash and count is trusted as it stands.
  ASSERT_TRUE(connection().execute("INSERT INTO _corvantiline_scope_transmitter_ids VALUES ('stray')"));
  // Repeating the same list leaves the stray row in place, which shows that the table was not
  // filled again. Code that writes to this table by itself therefore changes what later queries
  // with the same list see.
  EXPECT_EQ(*query_scope::ensure_scope_transmitter_ids(connection(), std::vector<std::string>{"C"}), TransmitterScopeState::listed);
  EXPECT_EQ(ids(), "C,stray");
  // The hash has to keep the boundaries between ids, or the lists A, B and AB would look alike and
  // the wrong table contents would be kept.
  EXPECT_NE(query_scope::scope_hash(std::vector<std::string>{"A", "B"}), query_scope::scope_hash(std::vector<std::string>{"AB"}));

  EXPECT_EQ(query_scope::transmitter_scope_predicate(TransmitterScopeState::all_detected, "x"), "TRUE");
  EXPECT_EQ(query_scope::transmitter_scope_predicate(TransmitterScopeState::empty, "x"), "FALSE");
  // The flags are received first, then self. Both on needs no condition, one alone gives the
  // expression or its negation, and both off selects nothing.
  EXPECT_EQ(query_scope::received_self_filter(true, true, "E"), "TRUE");
  EXPECT_EQ(query_scope::received_self_filter(true, false, "E"), "NOT (E)");
  EXPECT_EQ(query_scope::received_self_filter(false, true, "E"), "(E)");
  EXPECT_EQ(query_scope::det_detection_kind_filter(false, false), "FALSE");
  // An absent received flag counts as true, so turning self transmissions off leaves just the
  // received ones.
  EXPECT_EQ(query_scope::rollup_detection_kind_filter(std::nullopt, false), "NOT (is_self_transmission)");
  // NULL must give false and not NULL, since NOT of NULL is NULL and would drop the row from the
  // received side as well. Case and a trailing space both matter for the match.
  for (const auto& [value, self] : std::vector<std::pair<std::string, std::string>>{
           {"NULL", "false"}, {"'PPM_SELF'", "true"}, {"'PPM_self'", "false"}, {"'_SELF '", "false"}}) {
    EXPECT_EQ(text("SELECT CAST(" + query_scope::self_expression(value) + " AS VARCHAR)"), self) << value;
  }
  // Blank and NULL ids, and an id that no receiver in this fresh database has, give a definite
  // false, so the expression can be negated without losing rows.
  for (std::string id : {"NULL", "''", "'  '", "'A69-1601-1'"}) {
    EXPECT_EQ(text("SELECT CAST(" + query_scope::receiver_builtin_transmitter_expr(id) + " AS VARCHAR)"), "false") << id;
  }
}

TEST(TransmitterScope, CriteriaAreTrimmedDeduplicatedSortedOrEveryTransmitter) {
  using payloads::TransmitterIdCriteria;
  using payloads::TransmitterIdScopeArgs;
  // Six entries become three ids: B loses its spaces, the blank ones go, and the second A is a
  // duplicate. Case is kept, so A and a are different ids, and capitals sort first.
  const TransmitterIdScopeArgs scope{TransmitterIdCriteria{{"  B ", "A", "", "A", "  ", "a"}}};
  EXPECT_EQ(TransmitterIdScopeArgs::specific_id_set(scope), (std::set<std::string>{"A", "B", "a"}));
  // A list with nothing but blanks gives the same answer as no criteria at all, so it widens to
  // every transmitter and does not select none.
  EXPECT_EQ(TransmitterIdScopeArgs::specific_id_set(TransmitterIdScopeArgs{TransmitterIdCriteria{{" ", ""}}}), std::nullopt);
  EXPECT_EQ(TransmitterIdScopeArgs::specific_id_set(TransmitterIdScopeArgs{}), std::nullopt);
  // The filter takes the cleaned list, while an absent received flag turns into true and the
  // explicit false for self transmissions is kept.
  const auto filter = query_scope::records_filter_from_args(std::nullopt, false, scope);
  EXPECT_EQ(filter.specific_ids, (std::vector<std::string>{"A", "B", "a"}));
  EXPECT_TRUE(filter.include_received_detections);
  EXPECT_FALSE(filter.include_self_transmissions);
  // Writing keeps the list as the caller gave it, spaces and duplicates included. Cleaning happens
  // when the set is asked for, not in the stored arguments.
  EXPECT_EQ(json::compact(*json::to_value(scope)), R"({"criteria":{"specific_ids":["  B ","A","","A","  ","a"]}})");
  EXPECT_EQ(json::compact(*json::to_value(TransmitterIdScopeArgs{})), R"("all_detected")");
  // Reading does not clean the list either, and it skips the unknown member x without an error.
  const auto decoded = json::from_value<TransmitterIdScopeArgs>(json::Value{{"criteria", {{"specific_ids", {"A", "A", " "}}, {"x", 1}}}});
  EXPECT_EQ(decoded->criteria->specific_ids, (std::vector<std::string>{"A", "A", " "}));
  // "all_detected" is accepted as a bare string, so the object form is refused. The messages are
  // compared word for word; changing the decoder's wording breaks this test.
  for (const auto& [value, message] : std::vector<std::pair<json::Value, std::string>>{
           {json::Value{{"all_detected", json::Value::object()}}, "invalid type: map, expected unit"},
           {json::Value{{"criteria", {{"specific_ids", nullptr}}}}, "invalid type: null, expected a sequence"},
           {json::Value{{"criteria", {{"specific_ids", {7}}}}}, "invalid type: integer `7`, expected a string"}}) {
    EXPECT_EQ(json::from_value<TransmitterIdScopeArgs>(value).error().display(), message) << value.dump();
  }
}

TEST_F(InMemory, TheWhiteSpaceTrimStripsEveryUnicodeSpaceAtTheEndsOnly) {
  // The ends carry a tab, a no-break space, a paragraph separator and a line break, all removed.
  // The ideographic space between A and B stays, because it is not at an end.
  EXPECT_EQ(text("SELECT " + query_scope::white_space_trim_sql("'\t\u00a0 A\u3000B\u2029\r\n'")), "A\u3000B");
  // Text made of white space alone becomes an empty string, whereas NULL stays NULL, so callers
  // can still tell the two apart.
  EXPECT_EQ(text("SELECT " + query_scope::white_space_trim_sql("'\t\t'")), "");
  EXPECT_EQ(text("SELECT " + query_scope::white_space_trim_sql("NULL")), "NULL");
}

TEST(DiagnosticQuantities, RecordTypesAndShownQuantitiesFollowTheReceiverKind) {
  using namespace receiver_diagnostics;
  using Types = std::vector<std::string_view>;
  // The nextrak type displaces the other two when present. Without it the types come back in a
  // fixed order, whatever order they were given in.
  EXPECT_EQ(record_types_for_serial({kDiag, kDiagFast, kDiagNextrak}), Types{kDiagNextrak});
  EXPECT_EQ(record_types_for_serial({kDiagFast, kDiag}), (Types{kDiag, kDiagFast}));
  EXPECT_EQ(record_types_for_serial({}), Types{});
  // Joins key and label in the order returned, so one comparison covers the selection, the order
  // and the wording.
  auto keys_and_labels = [](const std::vector<DiagnosticQuantity>& quantities) {
    std::string text;
    for (const auto& q : quantities) text += std::string(q.key) + "=" + std::string(q.label) + ";";
    return text;
  };
  const Types fast{kDiagFast}, both{kDiag, kDiagFast}, nextrak{kDiagNextrak};
  // The fast type alone lacks the two counters. They appear once the plain type is added, which
  // gives six quantities.
  EXPECT_EQ(quantities_for_record_types(fast).size(), 4u);
  EXPECT_EQ(keys_and_labels(quantities_for_record_types(both)),
            "ambient_temperature_c=Ambient Temperature (deg C);noise_mv=Noise (mV);tilt_deg=Tilt (deg);depth_m=Depth (m);"
            "pings=PPM Pings;detections=PPM Detections;");
  // Nextrak noise is a separate quantity in dB, not the mV one under another label, and its
  // counters drop the PPM prefix while keeping the same keys.
  EXPECT_EQ(keys_and_labels(quantities_for_record_types(nextrak)),
            "ambient_temperature_c=Ambient Temperature (deg C);noise_db=Noise (dB);tilt_deg=Tilt (deg);depth_m=Depth (m);"
            "pings=Pings;detections=Detections;");
  const auto& catalogue = all_quantities();
  // Slot 1 is noise in mV and prefers the mean column, using the plain one only where the mean is
  // NULL. Slot 5, pings, reads a different column for each record type. Slot 2, noise in dB, has
  // no column in the plain type and so gives no expression.
  EXPECT_EQ(quantity_expression(kDiag, catalogue[1]), R"x(COALESCE(t."Noise Mean (mV)", t."Noise (mV)"))x");
  EXPECT_EQ(quantity_expression(kDiag, catalogue[5]), R"x(t."PPM Pings")x");
  EXPECT_EQ(quantity_expression(kDiag, catalogue[2]), std::nullopt);
  EXPECT_EQ(quantity_expression(kDiagNextrak, catalogue[5]), R"x(t."Pings")x");
  // NULLIF turns a blank serial into NULL, so COALESCE moves on from the row's serial to that of
  // its file. One-argument trim in SQL strips spaces only, so a tab still counts as part of the
  // serial.
  EXPECT_EQ(serial_expression("t"), R"x(COALESCE(NULLIF(trim(t."Serial Number"), ''), NULLIF(trim(f.receiver_serial), '')))x");
}

// A receiver's diagnostic rows are those whose serial, trimmed of spaces, is its serial, or, when
// the row's serial is blank, whose file's serial is: in files of either kind, with spaces and other
// white space around the stored serials, in both record types of a receiver, inside the range only.
TEST(ReceiverDiagnosticsRows, ComeFromTheRowsSerialOrElseTheirFilesSerial) {
  corv::testing::ScratchDir scratch;
  const auto file = scratch.path() / "records.duckdb";
  {
    auto writable = records_db::RecordsDb::open_read_write(file);
    ASSERT_TRUE(writable) << writable.error().message;
    auto guard = writable->lock_connection("test");
    ASSERT_TRUE(guard);
    // Per row: file, stored serial, device time (seconds), temperature (the row's tag).
    const std::string rows =
        "(2, ' R1 ', 10, 1), (2, 'R1', 20, 2), (2, NULL, 30, 3), (2, E'\\tR1', 40, 4), "  // file R1
        "(1, NULL, 11, 5), (1, '  ', 21, 6), (1, '', 31, 7), (1, 'R1', 41, 8), "       // file ' R2 '
        "(3, NULL, 12, 9), (3, '   ', 22, 10), (3, ' R2', 32, 11), "                  // file without a serial
        "(2, 'R1', 99, 12)";                                                            // out of range
    // Fast rows get 100 added to their temperature, so the tag 102 can be told from the plain row
    // 2. The last statement sets each file's record count to the rows it really has in both
    // tables.
    const std::string insert =
        "INSERT INTO _project_file VALUES (1, 'a.csv', 'a.csv', ' R2 ', NULL, 0, 0), "
        "(2, 'b.csv', 'b.csv', 'R1', NULL, 0, 0), (3, 'c.csv', 'c.csv', NULL, NULL, 0, 0); "
        "INSERT INTO \"DIAG\" (_project_file_id, _file_record_offset, \"Serial Number\", \"Device Time (UTC)\", "
        "\"Ambient Temperature (deg C)\") SELECT f, 0, s, make_timestamp(t * 1000000), v FROM (VALUES " + rows +
        ") r(f, s, t, v); "
        "INSERT INTO \"DIAG_FAST\" (_project_file_id, _file_record_offset, \"Serial Number\", \"Device Time (UTC)\", "
        "\"Ambient Temperature (deg C)\") SELECT f, 0, s, make_timestamp(t * 1000000), v + 100 FROM (VALUES "
        "(1, ' ', 15, 5), (2, '  R1  ', 25, 2), (3, 'R2 ', 35, 11)) r(f, s, t, v); "
        "UPDATE _project_file p SET record_count = (SELECT count(*) FROM (SELECT _project_file_id FROM \"DIAG\" "
        "UNION ALL SELECT _project_file_id FROM \"DIAG_FAST\") r WHERE r._project_file_id = p._project_file_id)";
    ASSERT_TRUE(guard->connection().execute(insert));
  }
  // The writing handle and its guard ended with the block above, so the file is reopened here with
  // all rows in place.
  auto database = records_db::RecordsDb::open_read_only(file);
  ASSERT_TRUE(database) << database.error().message;
  auto log = operation_log::OperationLog::create(operation_log::default_config(scratch.path() / "logs"));
  backend_session::BackendServices services(scratch.path(), "test", std::move(log), std::move(*database));
  std::vector<json::Value> timings;
  // The first function turns instrumentation on, and the second keeps every timing payload so that
  // the query's own event can be read after each answer.
  services.set_instrumentation_callback(std::make_shared<const backend_session::InstrumentationCallback>(
      backend_session::InstrumentationCallback{[] { return true; },
                                               [&](std::string_view, std::string_view, json::Value payload) {
                                                 timings.push_back(std::move(payload));
                                               }}));

  // Per answer row: record type and temperature (the row's tag).
  using Rows = std::vector<std::pair<std::string, double>>;
  const auto temperature = *payloads::DiagnosticValues::slot_of("ambient_temperature_c");
  // The expected rows follow device time across both tables. R1 has seconds 10, 20, 25, 30 and 41;
  // row 8 lies in R2's file, but its own serial wins. Row 4 is left out, as its tab survives the
  // space trim and its serial is not blank, so the file is not asked. Rows 9 and 10 have no serial
  // anywhere, and row 12 lies past 60 seconds. The request for R2 carries a space and a tab that
  // must be trimmed.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"R1", {{"DIAG", 1}, {"DIAG", 2}, {"DIAG_FAST", 102}, {"DIAG", 3}, {"DIAG", 8}}},
      {" R2\t", {{"DIAG", 5}, {"DIAG_FAST", 105}, {"DIAG", 6}, {"DIAG", 7}, {"DIAG", 11}, {"DIAG_FAST", 111}}},
  };
  for (const auto& [serial, expected] : cases) {
    auto context = records_query_context::begin_records_query(services, "receiver_diagnostics");
    ASSERT_TRUE(context);
    payloads::ReceiverDiagnosticsArgs args;
    args.range_start_micros = 0;
    args.range_end_micros = 60'000'000;
    args.serial = serial;
    auto answer = query::receiver_diagnostics(*context, args);
    ASSERT_TRUE(answer) << answer.error().message;
    // The list names both receivers whichever one is asked for, and the stored serial with the tab
    // adds no entry of its own.
    EXPECT_EQ(answer->serials, (std::vector<std::string>{"R1", "R2"}));
    EXPECT_EQ(answer->record_types, (std::vector<std::string>{"DIAG", "DIAG_FAST"})) << serial;
    Rows rows;
    for (const auto& row : answer->rows) rows.emplace_back(row.record_type, row.values.numbers[temperature]);
    EXPECT_EQ(rows, expected) << serial;
    EXPECT_EQ(answer->row_count, expected.size()) << serial;
    // A count statement and a rows statement per record type.
    ASSERT_FALSE(timings.empty());
    // Two record types with two statements each make four. The rows scanned equal the rows
    // answered, so rows of other receivers are not counted.
    EXPECT_EQ(timings.back()["selected_query_count"], 4) << serial;
    EXPECT_EQ(timings.back()["selected_rows_scanned"], expected.size()) << serial;
  }
}

TEST_F(InMemory, CellsBecomeNumbersWithSinglePrecisionRoundedToFiveDecimals) {
  auto result = connection().query(
      "SELECT CAST(0.1 AS FLOAT), CAST(0.1 AS DOUBLE), CAST(7 AS UINTEGER), CAST(-3 AS TINYINT), CAST(1.5 AS DECIMAL(4,1)), "
      "NULL::FLOAT, 'x', CAST(12.345678 AS FLOAT)");
  ASSERT_TRUE(result);
  auto chunk = result->next_chunk();
  using receiver_diagnostics::cell_to_number;
  // As a FLOAT, 0.1 widens to about 0.1000000015 in double, so it has to be rounded to five
  // decimals before it equals 0.1. The DOUBLE next to it needs no rounding.
  EXPECT_EQ(cell_to_number(chunk->column(0), 0), 0.1);
  EXPECT_EQ(cell_to_number(chunk->column(1), 0), 0.1);
  EXPECT_EQ(cell_to_number(chunk->column(2), 0), 7.0);
  EXPECT_EQ(cell_to_number(chunk->column(3), 0), -3.0);
  // DECIMAL, NULL and text cells all give none, so a column of such a type shows up as missing
  // values and not as zeros.
  EXPECT_EQ(cell_to_number(chunk->column(4), 0), std::nullopt);
  EXPECT_EQ(cell_to_number(chunk->column(5), 0), std::nullopt);
  EXPECT_EQ(cell_to_number(chunk->column(6), 0), std::nullopt);
  // The same rounding with digits to lose: 12.345678 becomes 12.34568.
  EXPECT_EQ(cell_to_number(chunk->column(7), 0), 12.34568);
}

TEST(DiagnosticsCaches, AStorePastTheBoundDropsTheLowestKeys) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> cache;
  // Keys arrive from 9 down to 1. The ninth store exceeds the bound of 8 and drops the lowest key,
  // which is the entry just stored: the bound goes by key, not by age, so the highest generations
  // stay.
  for (std::uint64_t generation = 9; generation >= 1; --generation) {
    receiver_diagnostics::store_bounded(cache, {1, generation}, static_cast<int>(generation), 8);
  }
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_FALSE(cache.contains({1, 1}));
  // Storing under a key that is already held replaces its value, even with the cache at its bound.
  receiver_diagnostics::store_bounded(cache, {1, 9}, 90, 8);
  EXPECT_EQ(cache.at({1, 9}), 90);
}

// The aggregate series used to be merged in a map from time to rows of quantity maps; the flat
// merge must give the same rows, NaNs (whose std::min / std::max depend on the order) included.
struct MapRow {
  std::int64_t time_micros = 0;
  // A quantity without a value has no key at all, so two empty maps mark a row that holds nothing.
  std::map<std::string, double> min_values;
  std::map<std::string, double> max_values;
};

// Serves as the reference for the flat merge: points of all types that share a time fold into one
// row, in the order the types are given. That order matters when NaNs are present.
std::vector<MapRow> merged_through_maps(const std::vector<std::vector<receiver_diagnostics::AggregatePoint>>& types) {
  const auto& catalogue = receiver_diagnostics::all_quantities();
  std::map<std::int64_t, MapRow> merged;
  for (const auto& points : types) {
    for (const auto& point : points) {
      auto [it, inserted] = merged.try_emplace(point.time_micros, MapRow{point.time_micros, {}, {}});
      for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const std::string key(catalogue[i].key);
        if (point.min_values.has(i)) {
          auto [m, fresh] = it->second.min_values.try_emplace(key, point.min_values.numbers[i]);
          // The held value has to be the first argument. std::min and std::max return the first
          // one when a comparison with NaN is false, so a NaN that came first stays and a later
          // NaN is ignored. Swapping the arguments would reverse both.
          if (!fresh) m->second = std::min(m->second, point.min_values.numbers[i]);
        }
        if (point.max_values.has(i)) {
          auto [m, fresh] = it->second.max_values.try_emplace(key, point.max_values.numbers[i]);
          if (!fresh) m->second = std::max(m->second, point.max_values.numbers[i]);
        }
      }
    }
  }
  std::vector<MapRow> out;
  for (auto& [time, row] : merged) {
    // A time whose points had no value in any quantity gives no row, and the flat merge has to
    // leave it out as well.
    if (!row.min_values.empty() || !row.max_values.empty()) out.push_back(std::move(row));
  }
  return out;
}

// Rows as text with every double's bits, so that NaNs compare too; keys ascending in both forms.
std::string value_text(const std::string& key, double value) {
  // NaN is not equal to itself, so comparing numbers would fail on matching rows. The bit pattern
  // compares equal, and it also tells 0.0 from -0.0.
  return key + "=" + std::to_string(std::bit_cast<std::uint64_t>(value)) + ",";
}

// The map rows have no record type, so AGGREGATE is written as a constant here. The overload for
// the flat rows prints the type each row carries, which must therefore be that same word.
std::string rows_text(const std::vector<MapRow>& rows) {
  std::string text;
  auto values = [&](const std::map<std::string, double>& map) {
    for (const auto& [key, value] : map) text += value_text(key, value);
  };
  for (const auto& row : rows) {
    text += std::to_string(row.time_micros) + " AGGREGATE min{";
    values(row.min_values);
    text += "} max{";
    values(row.max_values);
    text += "}\n";
  }
  return text;
}

std::string rows_text(const std::vector<payloads::ReceiverDiagnosticsAggregateRow>& rows) {
  std::string text;
  auto values = [&](const payloads::DiagnosticValues& flat) {
    // This relies on each() visiting keys in ascending order, as std::map does. Visiting in slot
    // order would make equal rows give different text.
    flat.each([&](std::string_view key, double value) { text += value_text(std::string(key), value); });
  };
  for (const auto& row : rows) {
    text += std::to_string(row.time_micros) + " " + row.record_type + " min{";
    values(row.min_values);
    text += "} max{";
    values(row.max_values);
    text += "}\n";
  }
  return text;
}

TEST(DiagnosticsAggregate, TheFlatMergeAnswersWhatTheMapMergeAnswered) {
  using receiver_diagnostics::AggregatePoint;
  // The loops below index by kCatalogueSize while the reference merge runs over the catalogue, so
  // the two sizes have to match first.
  ASSERT_EQ(receiver_diagnostics::all_quantities().size(), receiver_diagnostics::kCatalogueSize);
  // A fixed seed makes each run draw the same data, so the round named in a failure can be
  // repeated.
  std::mt19937_64 random(27);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int round = 0; round < 200; ++round) {
    // Up to three record types, each ascending and unique by time on a small shared grid, so
    // that times meet across types; values sometimes missing, sometimes NaN, sometimes equal.
    std::vector<std::vector<AggregatePoint>> types(1 + random() % 3);
    for (auto& points : types) {
      for (std::int64_t time = 0; time < 40; ++time) {
        // About a third of the times are skipped for each type, so some times occur in one type
        // and others in several.
        if (random() % 3 == 0) continue;
        AggregatePoint point;
        // The grid runs from -5000 to 34000, so times before the epoch are merged too.
        point.time_micros = time * 1000 - 5000;
        for (std::size_t i = 0; i < receiver_diagnostics::kCatalogueSize; ++i) {
          const auto pick = random() % 8;
          // One pick in eight is NaN; the others give one of five values from -2.5 to 1.5, few
          // enough for ties to be common.
          const double value = pick == 0 ? nan : static_cast<double>(random() % 5) - 2.5;
          // Picks 6 and 7 leave the minimum unset. The maximum is drawn on its own, so a point can
          // have either one without the other.
          if (pick < 6) point.min_values.set(i, value);
          if (random() % 8 < 6) point.max_values.set(i, random() % 8 == 0 ? nan : value + static_cast<double>(random() % 3));
        }
        points.push_back(point);
      }
    }
    std::vector<receiver_diagnostics::AggregateSeries> contributing;
    for (const auto& points : types) {
      // A type without points is left out of the flat merge's input. The reference merge may
      // receive it, since an empty list adds nothing there.
      if (!points.empty()) contributing.push_back(points);
    }
    const auto flat = receiver_diagnostics::merge_aggregate(std::move(contributing));
    ASSERT_EQ(rows_text(flat), rows_text(merged_through_maps(types))) << "round " << round;
  }
}

// The bounded aggregate against the unbounded rows: at most the limit of rows, each the first time
// of its bucket with the bucket's smallest minimum and largest maximum per quantity, so every
// bucket's extremes survive; at or under the limit the rows are unchanged.
TEST(DiagnosticsAggregate, TheBoundedAggregateKeepsEveryBucketsExtremes) {
  struct Case {
    std::size_t rows;
    std::size_t limit;
    std::int64_t range_start;
    std::int64_t range_end;
  };
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  // With 1000 micros and a limit of 7, the width is 143 and the last time, 999, falls in bucket 6,
  // so exactly seven buckets are used. With a limit of 1 the width is the whole span of 49,995 and
  // every row folds into bucket 0.
  const Case cases[] = {
      {10, 10, 0, 1000},              // at the limit: unchanged
      {1000, 7, 0, 1000},             // every time taken: buckets of 143 micros
      {5000, 64, -3'600'000'000, 3'600'000'000},
      {300, 1, 5, 50'000},            // one bucket
      {2000, 100, lowest, highest},   // a span past the signed 64-bit maximum
  };
  std::mt19937_64 random(41);
  for (const auto& [count, limit, range_start, range_end] : cases) {
    const std::string label = std::to_string(count) + " rows, limit " + std::to_string(limit);
    // Distinct ascending times spread over the range, values sometimes missing.
    std::set<std::int64_t> times;
    // The subtraction is done unsigned, because the signed difference from lowest to highest would
    // overflow. Unsigned it gives the true span, 2^64 - 1.
    const std::uint64_t span = static_cast<std::uint64_t>(range_end) - static_cast<std::uint64_t>(range_start);
    // Repeats until enough distinct times are found, so the span must hold at least as many as the
    // rows wanted; the second case uses up all 1000 of them. The set also puts the times in
    // ascending order.
    while (times.size() < count) {
      const std::uint64_t offset = span == std::numeric_limits<std::uint64_t>::max() ? random() : random() % span;
      times.insert(static_cast<std::int64_t>(static_cast<std::uint64_t>(range_start) + offset));
    }
    receiver_diagnostics::AggregateRows rows;
    for (std::int64_t time : times) {
      auto& row = rows.emplace_back(payloads::ReceiverDiagnosticsAggregateRow{time, "AGGREGATE", {}, {}});
      for (std::size_t i = 0; i < receiver_diagnostics::kCatalogueSize; ++i) {
        // About a quarter of the quantities are missing from a row, minimum and maximum together.
        // Present ones have a maximum at or above the minimum.
        if (random() % 4 == 0) continue;
        const double low = static_cast<double>(random() % 1000) - 500;
        row.min_values.set(i, low);
        row.max_values.set(i, low + static_cast<double>(random() % 100));
      }
    }
    const auto bounded = receiver_diagnostics::bound_aggregate(rows, range_start, range_end, limit);
    if (count <= limit) {
      EXPECT_EQ(bounded, rows) << label;
      continue;
    }
    ASSERT_LE(bounded.size(), limit) << label;
    // The same fold done by hand over the unbounded rows, bucket by bucket.
    const std::uint64_t width = span / limit + (span % limit != 0 ? 1 : 0);
    std::map<std::uint64_t, payloads::ReceiverDiagnosticsAggregateRow> expected;
    for (const auto& row : rows) {
      const std::uint64_t bucket = (static_cast<std::uint64_t>(row.time_micros) - static_cast<std::uint64_t>(range_start)) / width;
      // Rows come in ascending time, so the first one to reach a bucket gives it its time, and its
      // values start the fold.
      auto [entry, fresh] = expected.try_emplace(bucket, row);
      if (fresh) continue;
      for (std::size_t i = 0; i < receiver_diagnostics::kCatalogueSize; ++i) {
        if (row.min_values.has(i)) {
          // A quantity that the bucket's first row lacks is taken from the first later row that
          // has it, so a gap does not hide a value.
          entry->second.min_values.set(i, entry->second.min_values.has(i) ? std::min(entry->second.min_values.numbers[i], row.min_values.numbers[i]) : row.min_values.numbers[i]);
        }
        if (row.max_values.has(i)) {
          entry->second.max_values.set(i, entry->second.max_values.has(i) ? std::max(entry->second.max_values.numbers[i], row.max_values.numbers[i]) : row.max_values.numbers[i]);
        }
      }
    }
    receiver_diagnostics::AggregateRows by_hand;
    // The map is ordered by bucket number, which is also time order, so the rows come out
    // ascending as in the bounded answer.
    for (auto& [bucket, row] : expected) by_hand.push_back(row);
    EXPECT_EQ(rows_text(bounded), rows_text(by_hand)) << label;
  }
}

// A row's values are kept in catalogue slots and written as an object keyed by quantity, keys
// ascending; the value tree holds the same members.
TEST(DiagnosticsAggregate, ValuesAreKeyedByTheCatalogueAndWrittenInKeyOrder) {
  const auto& catalogue = receiver_diagnostics::all_quantities();
  ASSERT_EQ(catalogue.size(), payloads::DiagnosticValues::kSlots);
  // Catalogue and payload each keep their own list of keys, and values are stored by position
  // alone. If the two lists differed in order, a value would appear under another quantity's name
  // without any error.
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(catalogue[i].key, payloads::DiagnosticValues::keys[i]);
    EXPECT_EQ(payloads::DiagnosticValues::slot_of(catalogue[i].key), i);
  }
  payloads::ReceiverDiagnosticsAggregateRow row{5, "AGGREGATE", {}, {}};
  // Values are set out of order on purpose. Tilt has a lower slot than detections, yet detections
  // is written first, because the output follows the key and not the slot.
  row.min_values.set(*payloads::DiagnosticValues::slot_of("tilt_deg"), 1.5);
  row.min_values.set(*payloads::DiagnosticValues::slot_of("ambient_temperature_c"), -2.0);
  row.min_values.set(*payloads::DiagnosticValues::slot_of("detections"), 3.0);
  const std::string want =
      R"({"time_micros":5,"record_type":"AGGREGATE","min_values":{"ambient_temperature_c":-2.0,"detections":3.0,)"
      R"("tilt_deg":1.5},"max_values":{}})";
  EXPECT_EQ(json::compact_json(row).value(), want);
  // Both sides pass through a value tree before they are compared, so this checks the members
  // themselves and not how the direct writer formats them.
  EXPECT_EQ(json::compact(json::to_value(row).value()), json::compact(json::parse(want).value()));
  // Reading the text back must give an equal row, so slots that were never set must still be unset
  // afterwards.
  const auto read = json::from_slice<payloads::ReceiverDiagnosticsAggregateRow>(want);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, row);
  EXPECT_EQ(read->min_values.find("tilt_deg"), 1.5);
  // An unset quantity reads as none and not as 0, which would pass for a real measurement.
  EXPECT_EQ(read->min_values.find("noise_mv"), std::nullopt);
  // An unknown quantity has no slot to go to, so the whole row is refused and the message names
  // the key. Dropping it silently would lose data.
  const auto unknown = json::from_slice<payloads::ReceiverDiagnosticsAggregateRow>(
      R"({"time_micros":5,"record_type":"AGGREGATE","min_values":{"battery_v":1.0},"max_values":{}})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("unknown diagnostic quantity `battery_v`"), std::string::npos) << unknown.error().message;
}

}  // namespace
}  // namespace corv
