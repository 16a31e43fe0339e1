// The detail matrix and its rows over a test-built database: the path each grid takes, the cells of
// every perspective and metric against an oracle computed from the detections and the metadata, the
// rows, the request checks and the cell cap.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/records_matrix/executors.h"
#include "core/records_matrix/tests/matrix_fixture.h"

namespace corv::records_matrix::testing {
namespace {

using Cells = std::map<std::pair<std::string, std::int64_t>, std::pair<std::uint64_t, std::uint64_t>>;

// Kept in ascending order because the row tests compare answers with this list directly.
const std::vector<std::string> kReceivers = {"R1", "R2", "R3"};
// T4 and T6 have no entry in the deployment below, so their detections have a transmitter id but
// no device, station or animal.
const std::vector<std::string> kTransmitters = {"T1", "T2", "T3", "T4", "T5", "T6"};

// Detections over three days from kDay0, every (receiver, time, transmitter) once; some of them
// self transmissions of a receiver's own transmitter "Rn-own".
std::vector<Detection> three_days() {
  std::vector<Detection> out;
  // A fixed seed makes the detections the same on every run, so a failure can be repeated. The
  // values below are drawn from shifted, higher bits because the low bits of a generator modulo
  // 2^64 repeat after short periods.
  std::uint64_t state = 7;
  for (int i = 0; i < 900; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::string& serial = kReceivers[(state >> 33) % 3];
    // A random whole minute within three days plus i microseconds. As i differs for each detection
    // and stays below 900, no two share a time and none reaches the end of the third day.
    const std::int64_t t = kDay0 + static_cast<std::int64_t>((state >> 20) % (3 * 1440)) * kMinute + i;
    // About one detection in seventeen becomes a self transmission. Its id is in no transmitter
    // list of the deployment, so it counts for the receiver and transmitter id perspectives but
    // has no device.
    if ((state >> 40) % 17 == 0) {
      out.push_back({serial, t, serial + "-own", "PPM_SELF"});
    } else {
      out.push_back({serial, t, kTransmitters[(state >> 45) % 6]});
    }
  }
  return out;
}

// R1 at S-A throughout; R2 at S-B until day 0 12:20, then at S-C; R3 at no station. TAG1 (T1, T2)
// on Fish1 from day 0 06:00; TAG2 (T3) on Fish2 throughout; SYNC5 (T5) fixed at S-A.
ExpandedMetadataResolution deployment() {
  // The move falls inside an hour on purpose: the hour from 12:00 holds detections of R2 at S-B
  // and at S-C, so a total for the whole hour cannot be given to a single station.
  const std::int64_t move = kDay0 + 12 * kHour + 20 * kMinute;
  ExpandedMetadataResolution r;
  r.transmitters = {{"T1", "TAG1"}, {"T2", "TAG1"}, {"T3", "TAG2"}, {"T5", "SYNC5"}};
  r.host_attachments = {
      {"R1", MetadataHostKind::station, "S-A", std::nullopt, std::nullopt},
      {"R2", MetadataHostKind::station, "S-B", std::nullopt, move},
      {"R2", MetadataHostKind::station, "S-C", move, std::nullopt},
      {"SYNC5", MetadataHostKind::station, "S-A", std::nullopt, std::nullopt},
      {"TAG1", MetadataHostKind::animal, "Fish1", kDay0 + 6 * kHour, std::nullopt},
      {"TAG2", MetadataHostKind::animal, "Fish2", std::nullopt, std::nullopt},
  };
  return r;
}

// Attachments are half-open: the start belongs to the interval, the end does not, and a missing
// bound is open. At the exact microsecond of the move R2 is therefore at S-C only. The first match
// is returned, which suffices because the deployment has no overlapping attachments for one device
// and host kind.
std::optional<std::string> host_at(const ExpandedMetadataResolution& r, const std::string& device,
                                   MetadataHostKind kind, std::int64_t t) {
  for (const auto& h : r.host_attachments) {
    if (h.device_serial == device && h.host_kind == kind && (!h.start_micros || t >= *h.start_micros) &&
        (!h.end_micros || t < *h.end_micros)) {
      return h.host_name;
    }
  }
  return std::nullopt;
}

// Looks the id up without regard to time, so an id belongs to the same device throughout.
std::optional<std::string> device_of(const ExpandedMetadataResolution& r, const std::string& id) {
  for (const auto& t : r.transmitters) {
    if (t.transmitter_id == id) return t.transmitter_serial;
  }
  return std::nullopt;
}

// The expected cells: (row, bucket) → (detections, distinct opposite values).
Cells oracle(const std::vector<Detection>& detections, const ExpandedMetadataResolution& r, MatrixPerspective p,
             std::int64_t start, std::int64_t end, std::int64_t width, std::int64_t origin) {
  // Collects the opposite values in a set while counting detections, so that repeats raise the
  // first figure but not the second.
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::uint64_t, std::set<std::string>>> cells;
  for (const auto& d : detections) {
    // The range includes its start and excludes its end, like the attachments.
    if (d.micros < start || d.micros >= end) continue;
    // Decides which side is the opposite one: receiver rows count distinct transmitter ids, and
    // transmitter rows count distinct receiver serials.
    const bool receiver_side = p == MatrixPerspective::receiver_serial || p == MatrixPerspective::receiver_station;
    std::optional<std::string> row;
    const auto device = device_of(r, d.full_id);
    switch (p) {
      case MatrixPerspective::receiver_serial: row = d.serial; break;
      case MatrixPerspective::transmitter_id: row = d.full_id; break;
      case MatrixPerspective::receiver_station: row = host_at(r, d.serial, MetadataHostKind::station, d.micros); break;
      case MatrixPerspective::transmitter_serial: row = device; break;
      case MatrixPerspective::transmitter_station:
        // Hosts of a transmitter are found in two steps, id to device and device to host at the
        // time of the detection. Without a device the row stays empty.
        if (device) row = host_at(r, *device, MetadataHostKind::station, d.micros);
        break;
      case MatrixPerspective::transmitter_animal:
        if (device) row = host_at(r, *device, MetadataHostKind::animal, d.micros);
        break;
    }
    // A detection that resolves to no row is dropped instead of gathered under a blank one: R3
    // never appears by station, nor T4 by transmitter serial.
    if (!row) continue;
    // Division truncates towards zero, so a negative remainder needs one step down to get the
    // floor. With hour buckets, a time 30 minutes before the origin gives k = 0 and a negative
    // remainder, hence k = -1 and a bucket that starts one hour before the origin.
    std::int64_t k = (d.micros - origin) / width;
    if ((d.micros - origin) % width < 0) --k;
    auto& cell = cells[{*row, origin + k * width}];
    ++cell.first;
    cell.second.insert(receiver_side ? d.full_id : d.serial);
  }
  Cells out;
  for (const auto& [key, cell] : cells) out[key] = {cell.first, cell.second.size()};
  return out;
}

// Each test starts with the three days of detections and the deployment in place. The detections
// are kept so that the oracle can work from the same input as the database; a test that needs
// other data calls build again.
class DetailMatrixTest : public MatrixFixture {
 protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    detections_ = three_days();
    resolution_ = deployment();
    build(detections_);
  }

  // Leaves include_rows and include_cells at their defaults, so tests that leave out a part set
  // those on the returned arguments.
  static DetailMatrixArgs grid(std::int64_t start, std::int64_t end, std::int64_t width, std::int64_t origin,
                               MatrixPerspective perspective, MatrixMetric metric = MatrixMetric::detection_count) {
    DetailMatrixArgs args;
    args.range_start_micros = start;
    args.range_end_micros = end;
    args.bucket_width_micros = width;
    args.bucket_origin_micros = origin;
    args.perspective = perspective;
    args.metric = metric;
    return args;
  }

  // Runs the request in a context of its own. The error is read only when the check fails, and a
  // failed request gives an empty result so that the calling test can go on and report its other
  // checks.
  DetailMatrixResult matrix(const DetailMatrixArgs& args) {
    auto ctx = context();
    auto answer = run_detail_matrix(ctx, args);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : DetailMatrixResult{};
  }

  // The answer's cells keyed by row text, and the timing event of the request.
  std::pair<Cells, json::Value> cells_of(const DetailMatrixArgs& args) {
    // Taken before the request so that the one event expected below belongs to this request and
    // not to an earlier one.
    take_events("");
    const auto answer = matrix(args);
    auto rows = answer.rows;
    Cells cells;
    // The row index is resolved through at(), so an index outside the answer's rows throws instead
    // of reading past them. Keys by row text and bucket start are the form the oracle uses.
    for (const auto& c : answer.cells) cells[{rows.at(c.row_index), c.start_micros}] = {c.detection_count, c.distinct_count};
    auto timing = take_events("core_query_timing");
    EXPECT_EQ(timing.size(), 1u);
    return {cells, timing.empty() ? json::Value() : timing.front()};
  }

  std::vector<Detection> detections_;
};

// Runs day buckets over ranges that differ only at their edges. Whole days can use the daily
// roll-up, an end one hour later needs the hourly one, and a start at half past the hour rules out
// both and falls back to the detections. Metadata perspectives report their own plan and their own
// reason.
TEST_F(DetailMatrixTest, EachGridReadsTheSourceItAlignsWithAndSharedBucketsAgree) {
  const std::int64_t end = kDay0 + 3 * kDay;
  struct Case {
    std::int64_t start;
    std::int64_t end;
    MatrixPerspective perspective;
    std::string source;
    json::Value reason;
  };
  const std::vector<Case> cases = {
      {kDay0, end, MatrixPerspective::receiver_serial, "daily_rollup", nullptr},
      {kDay0, end + kHour, MatrixPerspective::receiver_serial, "hourly_rollup", nullptr},
      {kDay0 - 30 * kMinute, end, MatrixPerspective::receiver_serial, "duckdb", "range_start_not_hour_aligned"},
      {kDay0, end, MatrixPerspective::transmitter_id, "daily_rollup", nullptr},
      {kDay0 - 30 * kMinute, end, MatrixPerspective::transmitter_id, "duckdb", "range_start_not_hour_aligned"},
      {kDay0, end, MatrixPerspective::receiver_station, "metadata_rollup_plan", nullptr},
      {kDay0, end + kHour, MatrixPerspective::receiver_station, "metadata_rollup_plan", nullptr},
      {kDay0 - 30 * kMinute, end, MatrixPerspective::receiver_station, "duckdb", "metadata_perspective"},
      {kDay0, end, MatrixPerspective::transmitter_animal, "metadata_rollup_plan", nullptr},
      {kDay0 - 30 * kMinute, end, MatrixPerspective::transmitter_animal, "duckdb", "metadata_perspective"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(perspective_text(c.perspective)) + " " + c.source);
    const auto [cells, timing] = cells_of(grid(c.start, c.end, kDay, kDay0, c.perspective));
    EXPECT_EQ(timing["cell_source"], c.source);
    EXPECT_EQ(timing["hour_rollup_fallback_reason"], c.reason);
    // The oracle always gets the plain three days, whatever the range of the case. All detections
    // lie within them, so the extra hour or half hour is empty and each source must give the same
    // cells.
    EXPECT_EQ(cells, oracle(detections_, resolution_, c.perspective, kDay0, end, kDay, kDay0));
  }
}

// Runs from 06:00 on day 0, when TAG1 is attached to Fish1, to 06:00 the next day, so that the
// range includes the move of R2 at 12:20.
TEST_F(DetailMatrixTest, EveryPerspectiveAndMetricMatchesTheOracle) {
  const std::int64_t start = kDay0 + 6 * kHour;
  const std::int64_t end = kDay0 + 30 * kHour;
  for (auto perspective : {MatrixPerspective::receiver_serial, MatrixPerspective::receiver_station,
                           MatrixPerspective::transmitter_id, MatrixPerspective::transmitter_serial,
                           MatrixPerspective::transmitter_station, MatrixPerspective::transmitter_animal}) {
    // The 90-minute width makes every other bucket start at half past an hour, so some hours are
    // shared between two buckets. Both widths have a bucket edge at the start and at the end of
    // the range.
    for (std::int64_t width : {kHour, 90 * kMinute}) {
      // Computed once per width because the metric changes only a cell's value; the two counts
      // must be the same under all four metrics.
      const Cells expected = oracle(detections_, resolution_, perspective, start, end, width, kDay0);
      for (auto metric : {MatrixMetric::detection_count, MatrixMetric::detection_rate_per_hour,
                          MatrixMetric::distinct_transmitter_id_count, MatrixMetric::distinct_receiver_serial_count}) {
        SCOPED_TRACE(std::string(perspective_text(perspective)) + " " + std::string(metric_text(metric)) + " " +
                     std::to_string(width));
        const auto answer = matrix(grid(start, end, width, kDay0, perspective, metric));
        Cells got;
        for (const auto& c : answer.cells) {
          got[{answer.rows.at(c.row_index), c.start_micros}] = {c.detection_count, c.distinct_count};
          // The rate scales the count to one hour: 3 detections in a 90-minute bucket give 2 per
          // hour. Both distinct metrics expect the distinct opposite count, whichever side the
          // metric names.
          const double want = metric == MatrixMetric::detection_count ? static_cast<double>(c.detection_count)
                              : metric == MatrixMetric::detection_rate_per_hour
                                  ? static_cast<double>(c.detection_count) * kHour / static_cast<double>(width)
                                  : static_cast<double>(c.distinct_count);
          EXPECT_DOUBLE_EQ(c.value, want);
        }
        EXPECT_EQ(got, expected);
        // These grids stay below the cell cap, so the stated count and the number of cells
        // returned must agree.
        EXPECT_EQ(answer.cell_count, answer.cells.size());
      }
    }
  }
}

TEST_F(DetailMatrixTest, RowsPerPerspectiveAndTheCachedTransmitterRows) {
  // Returns the rows together with the source named in the timing event. Each call makes a new
  // context, so a "cache" answer shows that the cached rows outlive the context that read them.
  auto rows = [&](MatrixPerspective p, std::optional<TransmitterIdScopeArgs> scope = std::nullopt) {
    auto ctx = context();
    auto answer = run_detail_matrix_rows(ctx, {p, std::move(scope)});
    EXPECT_TRUE(answer);
    auto timing = take_events("core_query_timing");
    return std::pair{answer ? answer->rows : std::vector<std::string>{},
                     timing.empty() ? json::Value() : timing.front()["source"]};
  };
  EXPECT_EQ(rows(MatrixPerspective::receiver_serial), std::pair(kReceivers, json::Value("metadata")));
  // In ascending text order, with the receivers' own ids included as rows of their own.
  const std::vector<std::string> all_ids = {"R1-own", "R2-own", "R3-own", "T1", "T2", "T3", "T4", "T5", "T6"};
  EXPECT_EQ(rows(MatrixPerspective::transmitter_id), std::pair(all_ids, json::Value("daily_rollup")));
  // The same request again: the rows are equal and only the source changes.
  EXPECT_EQ(rows(MatrixPerspective::transmitter_id), std::pair(all_ids, json::Value("cache")));
  // The criteria hold a leading space, a duplicate, a blank entry and an id without detections.
  // The expected rows are T1, T3 and T9: trimmed, sorted, each once, the blank dropped and T9
  // kept.
  TransmitterIdScopeArgs scope{payloads::TransmitterIdCriteria{{" T3", "T9", "T1", "T3", " "}}};
  EXPECT_EQ(rows(MatrixPerspective::transmitter_id, scope),
            std::pair(std::vector<std::string>{"T1", "T3", "T9"}, json::Value("transmitter_scope")));
  EXPECT_EQ(rows(MatrixPerspective::receiver_station),
            std::pair(std::vector<std::string>{"S-A", "S-B", "S-C"}, json::Value("metadata_plan")));
  // The scope leads to TAG1 and TAG2, which are attached to animals only, and T9 has no device, so
  // no station remains. The same scope gives both fish below.
  EXPECT_EQ(rows(MatrixPerspective::transmitter_station, scope),
            std::pair(std::vector<std::string>{}, json::Value("metadata_plan")));
  EXPECT_EQ(rows(MatrixPerspective::transmitter_animal, scope),
            std::pair(std::vector<std::string>{"Fish1", "Fish2"}, json::Value("metadata_plan")));
  EXPECT_EQ(rows(MatrixPerspective::transmitter_serial),
            std::pair(std::vector<std::string>{"SYNC5", "TAG1", "TAG2"}, json::Value("metadata_plan")));
  // A new database instance (as after an apply) is read again; without roll-ups from DET.
  build(detections_, {}, false);
  EXPECT_EQ(rows(MatrixPerspective::transmitter_id), std::pair(all_ids, json::Value("duckdb")));
  EXPECT_EQ(rows(MatrixPerspective::transmitter_id), std::pair(all_ids, json::Value("cache")));
}

// The full answer serves as the reference: leaving out one part must not change the other.
TEST_F(DetailMatrixTest, RowsAndCellsCanBeLeftOut) {
  auto args = grid(kDay0, kDay0 + kDay, kHour, kDay0, MatrixPerspective::receiver_serial);
  const auto full = matrix(args);
  args.include_rows = false;
  const auto without_rows = matrix(args);
  EXPECT_TRUE(without_rows.rows.empty());
  // The count still covers the three receivers although their names are left out, and the cells
  // keep the row indexes of the full answer.
  EXPECT_EQ(without_rows.row_count, 3u);
  EXPECT_EQ(without_rows.cells, full.cells);
  // An unset value asks for the rows, as the comparison with all receivers below shows.
  args.include_rows = std::nullopt;
  args.include_cells = false;
  take_events("");
  const auto without_cells = matrix(args);
  EXPECT_EQ(without_cells.rows, kReceivers);
  EXPECT_TRUE(without_cells.cells.empty());
  EXPECT_EQ(without_cells.cell_count, 0u);
  const auto timing = take_events("core_query_timing").at(0);
  EXPECT_EQ(timing["cell_source"], "not_requested");
  // One day in hour buckets is 24, reported even though no cells are computed. The work figure and
  // the aggregate time stay at 0 because that step is not run.
  EXPECT_EQ(timing["bucket_count"], 24);
  EXPECT_EQ(timing["grid_work_cells"], 0);
  EXPECT_EQ(timing["aggregates_ms"], 0.0);
}

TEST_F(DetailMatrixTest, RequestChecksAtTheBucketLimitAndTheTimeLimits) {
  // Reduces an answer to "ok" or its message, so that each limit can be checked on one line.
  auto check = [&](DetailMatrixArgs args) {
    auto ctx = context();
    auto answer = run_detail_matrix(ctx, args);
    return answer ? std::string("ok") : answer.error().message;
  };
  const auto rp = MatrixPerspective::receiver_serial;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // Exactly 4096 buckets pass; one more microsecond opens bucket 4097 and is refused.
  EXPECT_EQ(check(grid(0, 4096 * kHour, kHour, 0, rp)), "ok");
  EXPECT_EQ(check(grid(0, 4096 * kHour + 1, kHour, 0, rp)),
            "detail_matrix: bucket_width_micros produces 4097 buckets; maximum is 4096");
  // Both the width and the range are invalid here, and the width is reported, which fixes the
  // order of the checks. The next line has a valid width and so reaches the range check.
  EXPECT_EQ(check(grid(10, 5, 0, 0, rp)), "detail_matrix: bucket_width_micros must be positive (0)");
  EXPECT_EQ(check(grid(10, 5, 1, 0, rp)), "detail_matrix: end must exceed start (10 >= 5)");
  // The span is 2^64 - 1, which fits an unsigned but not a signed 64-bit number. The message must
  // show it in full, without wrapping.
  EXPECT_EQ(check(grid(lo, hi, 1, 0, rp)),
            "detail_matrix: bucket_width_micros produces 18446744073709551615 buckets; maximum is 4096");
  // With the origin at 0 and a width of 2^63 - 1, the lowest time falls in bucket -2 and the last
  // included one in bucket 0. Bucket -2 would start below the 64-bit minimum, so this also
  // exercises the arithmetic on bucket starts.
  EXPECT_EQ(check(grid(lo, hi, hi, 0, rp)), "ok");  // three buckets over the whole time line
  // The origin is at the minimum and the times are near the maximum, so their distance exceeds the
  // signed 64-bit range although the grid has only a few buckets.
  EXPECT_EQ(check(grid(hi - 10, hi, 3, lo, rp)), "ok");
}

TEST_F(DetailMatrixTest, CellsOverTheCapAreTheFirstInOrderOnEveryPath) {
  // 251 receivers with a detection in each of 1000 hours: 251,000 qualifying cells. Rows and their
  // ids are written by SQL (a test-built database), and R000 is at station S0 for the metadata path.
  const std::string extra =
      "INSERT INTO _project_file SELECT 100 + r, 'logs/bulk' || r || '.csv', 'bulk' || r || '.csv', "
      "'R' || lpad(CAST(r AS VARCHAR), 3, '0'), NULL, 1000, 0 FROM range(251) t(r); "
      "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Serial Number\", "
      "\"Detection Type\", \"Full ID\") SELECT 100 + r, h, make_timestamp(CAST(" + std::to_string(kDay0) +
      " + h * 3600000000 + 5 AS BIGINT)), 'R' || lpad(CAST(r AS VARCHAR), 3, '0'), 'PPM', 'X' FROM range(251) "
      "a(r), range(1000) b(h); DELETE FROM _det_hour_receiver_transmitter_rollup; DELETE FROM "
      "_det_day_receiver_transmitter_rollup;";
  build({}, {}, true, extra);
  {
    // The guard has its own block so that the connection is released before the requests below
    // run.
    auto guard = db_->lock_connection("test");
    ASSERT_TRUE(guard);
    // The detections were inserted by SQL and the roll-ups emptied, so they are rebuilt from the
    // detections before any request can read them.
    ASSERT_TRUE(records_db::rebuild_det_rollups(guard->connection()));
  }
  resolution_ = {};
  for (int r = 0; r < 251; ++r) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "R%03d", r);
    // A station is named "S" plus the serial, such as SR000 for R000. Stations thus sort like
    // receivers, and the same row index is expected from both perspectives.
    resolution_.host_attachments.push_back({serial, MetadataHostKind::station, std::string("S") + serial,
                                            std::nullopt, std::nullopt});
  }
  // Each detection lies 5 microseconds after its hour, so a start moved by 1 microsecond loses
  // none of them. The grid keeps its 251,000 cells, but the start is no longer on an hour and the
  // request must read the detections.
  for (auto [perspective, start, source] :
       {std::tuple{MatrixPerspective::receiver_serial, kDay0, "hourly_rollup"},
        std::tuple{MatrixPerspective::receiver_serial, kDay0 + 1, "duckdb"},
        std::tuple{MatrixPerspective::receiver_station, kDay0, "metadata_rollup_plan"},
        std::tuple{MatrixPerspective::receiver_station, kDay0 + 1, "duckdb"}}) {
    SCOPED_TRACE(source);
    const auto args = grid(start, kDay0 + 1000 * kHour, kHour, kDay0, perspective);
    take_events("");
    const auto first = matrix(args);
    EXPECT_EQ(take_events("core_query_timing").at(0)["cell_source"], source);
    // The count is the capped one, 250 rows of 1000 buckets, and not the 251,000 cells that
    // qualify.
    EXPECT_EQ(first.cell_count, 250'000u);
    EXPECT_TRUE(first.cells_truncated);
    // The first 250,000 in (row, bucket) order: rows 0..249 whole, none of row 250.
    EXPECT_EQ(first.cells.back().row_index, 249u);
    // The range ends at hour 1000 exclusive, so the last bucket of a row starts at hour 999.
    EXPECT_EQ(first.cells.back().start_micros, kDay0 + 999 * kHour);
    // The metadata path collects its candidates from several statements; a repeat keeps the same.
    if (perspective == MatrixPerspective::receiver_station && start == kDay0) {
      EXPECT_EQ(matrix(args).cells, first.cells);
    }
  }
}

// Covers two kinds of empty: no database at all, and a database without detections. Both succeed,
// and the timing event tells them apart.
TEST_F(DetailMatrixTest, EmptyAnswersWithoutDatabaseOrDetections) {
  auto ctx = context(false);
  const auto args = grid(kDay0, kDay0 + kDay, kHour, kDay0, MatrixPerspective::transmitter_animal);
  take_events("");
  auto none = run_detail_matrix(ctx, args);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->loaded);
  EXPECT_EQ(none->row_count, 0u);
  // The empty answer still repeats the requested perspective.
  EXPECT_EQ(none->perspective, MatrixPerspective::transmitter_animal);
  auto timing = take_events("core_query_timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0]["cell_source"], "none");
  EXPECT_EQ(timing[0]["row_source"], "none");
  // The requested grid has 24 buckets, but without a database none are counted.
  EXPECT_EQ(timing[0]["bucket_count"], 0);
  build({});
  auto ctx2 = context();
  auto rows = run_detail_matrix_rows(ctx2, {MatrixPerspective::transmitter_id, std::nullopt});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->rows.empty());
  EXPECT_EQ(take_events("core_query_timing").at(0)["source"], "no_det");
}

}  // namespace
}  // namespace corv::records_matrix::testing
