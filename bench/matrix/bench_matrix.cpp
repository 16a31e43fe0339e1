// The matrix benchmark: detail matrices, summaries and a bin detail over an applied project of
// generated logs, with deployment metadata made from the Dataset (a station per receiver, every third
// receiver moved to a second station 20 minutes into an hour, 50 tagged animals). Each request runs
// warm-up times and then measured times; printed are p50/p95/max milliseconds, the path the query
// reported (source, fallback reason, edge span), the cells, and as baseline the same aggregate as one
// plain DuckDB statement on the roll-up. Figures are printed, never judged.
//
//   corvantiline-bench-matrix --project DIR [--warm 3] [--runs 30] [--only TEXT]
//
// DIR holds the logs; the first run applies them into it (the project is kept for later runs).

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/matrix/answer_stages.h"
#include "bench/support/records_bench.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/project_sync_apply.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
#include "core/records_matrix/executors.h"
#include "core/records_query/records_queries.h"
#include "core/records_query/sql_rows.h"
#include "core/records_query_context/records_query_context.h"

namespace {

namespace fs = std::filesystem;
namespace rm = corv::records_matrix;
namespace sql = corv::records_query::sql;
using corv::bench::measure;
using corv::json::Value;
using Clock = std::chrono::steady_clock;
using corv::metadata_resolution::ExpandedMetadataResolution;
using corv::metadata_resolution::MetadataHostKind;

// Times are int64 microseconds since the epoch throughout, and so are bucket widths. One hour is
// 3,600,000,000, already past the range of a 32-bit int, so arithmetic on these constants has to
// stay in 64 bits.
constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kDay = 86'400'000'000;

// The busiest transmitters, most detections first, without the receivers' own self-transmissions.
// A failed lease or query gives an empty list, and make_metadata then tags no animal instead of
// stopping the run.
std::vector<std::string> transmitter_ids(const corv::records_db::RecordsDb& db, std::size_t limit) {
  std::vector<std::string> ids;
  auto lease = db.lease_read_connection("bench");
  if (!lease) return ids;
  auto result = lease->connection().query(
      "SELECT transmitter_full_id FROM _det_day_receiver_transmitter_rollup WHERE NOT is_self_transmission "
      "GROUP BY 1 ORDER BY sum(detection_count) DESC LIMIT " + std::to_string(limit));
  if (!result) return ids;
  sql::for_each_row(*result, [&](const sql::Columns& c, idx_t row) {
    ids.emplace_back(c.column(0).text(row));
    return true;
  });
  return ids;
}

// The hour with the most detections of `receiver`, so that the bin detail has rows to explain.
std::optional<std::int64_t> busiest_hour(const corv::records_db::RecordsDb& db, const std::string& receiver) {
  // The day and hour roll-ups hold a row per receiver and transmitter, so the hour's rows are
  // summed across transmitters before ranking. The second sort key settles ties on the earliest
  // hour, which keeps the chosen bin the same from run to run.
  auto lease = db.lease_read_connection("bench");
  if (!lease) return std::nullopt;
  auto result = sql::run(lease->connection(),
                             "SELECT hour_start_micros FROM _det_hour_receiver_transmitter_rollup WHERE receiver_serial = ? "
                             "GROUP BY 1 ORDER BY sum(detection_count) DESC, 1 LIMIT 1",
                             {sql::Param::string(receiver)});
  if (!result) return std::nullopt;
  std::optional<std::int64_t> hour;
  // LIMIT 1 leaves at most one row, so the callback can stop after it. A receiver without rows
  // leaves `hour` empty, and main then falls back to noon of the first day.
  sql::for_each_row(*result, [&](const sql::Columns& c, idx_t row) {
    hour = sql::int_at(c.column(0), row);
    return false;
  });
  return hour;
}

// Builds the resolution in memory from the serials and transmitter ids in the database, so no
// metadata file is needed. A missing start or end time leaves an attachment open on that side.
ExpandedMetadataResolution make_metadata(const corv::records_db::RecordsDb& db, std::int64_t first_day) {
  ExpandedMetadataResolution r;
  const auto receivers = db.known_receiver_serials();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::string station = "ST-" + receivers[i];
    // Receivers 0, 3, 6 and so on get two attachments that meet at the same instant, 05:20 on the
    // day ten days after the first. That instant lies on no hour or day boundary, so a station
    // matrix has to split the 05:00 bucket, and the day's bucket, between two stations.
    if (i % 3 == 0) {
      const std::int64_t move = first_day + 10 * kDay + 5 * kHour + 20 * 60'000'000LL;
      r.host_attachments.push_back({receivers[i], MetadataHostKind::station, station, std::nullopt, move});
      r.host_attachments.push_back({receivers[i], MetadataHostKind::station, station + "-b", move, std::nullopt});
    } else {
      r.host_attachments.push_back({receivers[i], MetadataHostKind::station, station, std::nullopt, std::nullopt});
    }
  }
  const auto ids = transmitter_ids(db, 50);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Two links lead from a detection to an animal: transmitter id to tag, then tag to animal. The
    // numbers follow the detection ranking, so TAG-0 and Animal-0 belong to the busiest
    // transmitter.
    const std::string tag = "TAG-" + std::to_string(i);
    r.transmitters.push_back({ids[i], tag});
    r.host_attachments.push_back({tag, MetadataHostKind::animal, "Animal-" + std::to_string(i), std::nullopt,
                                  std::nullopt});
  }
  // The ids came in order of detection count; this puts the list in id order. The tags were given
  // out before the sort, so their numbers still show the ranking.
  std::sort(r.transmitters.begin(), r.transmitters.end(),
            [](const auto& a, const auto& b) { return a.transmitter_id < b.transmitter_id; });
  return r;
}


// A detail-matrix request over [start, end) in buckets of `width` from the start's day.
rm::DetailMatrixArgs matrix_args(std::int64_t start, std::int64_t end, std::int64_t width, rm::MatrixPerspective p) {
  rm::DetailMatrixArgs a;
  a.range_start_micros = start;
  a.range_end_micros = end;
  a.bucket_width_micros = width;
  // Rounds the start down to midnight for times from the epoch on. A start of first_day + 1 still
  // gets first_day as its origin, so its buckets line up with those of a day-aligned request and
  // only the first one is cut.
  a.bucket_origin_micros = start - start % kDay;
  a.perspective = p;
  return a;
}

// Reads a figure from a timing event that may be absent or lack the key: anything but a number
// gives the fallback. A caller passing -1 gets a dash in the table from print_stages, while the
// default 0 prints as a measured zero.
double number_or(const Value& payload, const char* key, double fallback = 0) {
  return payload.is_object() && payload.contains(key) && payload[key].is_number() ? payload[key].get<double>() : fallback;
}

// p50 of bare statements run one after another on a read connection, every row read; negative
// when one fails.
double bare_p50(const corv::records_db::RecordsDb& db, int warm, int runs, const std::vector<std::string>& statements) {
  // One lease serves every run, so taking the connection is not part of the figure.
  auto lease = db.lease_read_connection("bench");
  if (!lease) return -1;
  bool ok = true;
  const auto figures = measure(warm, runs, [&] {
    for (const auto& statement : statements) {
      auto result = lease->connection().query(statement);
      if (!result) {
        // Sticky: one failed statement in any run, warm-up included, makes the whole result -1,
        // since a run cut short would lower the p50.
        ok = false;
        return;
      }
      // Chunks are fetched until none is left, so the time covers producing the whole result and
      // not just its start.
      while (result->next_chunk()) {
      }
    }
  });
  return ok ? figures.p50 : -1;
}

// The bare per-device-time aggregate statements of the three diagnostic tables over [start, end),
// without the receivers' serial filter, one after another.
std::vector<std::string> diagnostics_aggregate_floor(std::int64_t start, std::int64_t end) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"DIAG_NEXTRAK", {"Ambient Temperature (deg C)", "Noise (dB)", "Tilt (deg)", "Depth (m)", "Pings", "Detections"}},
      {"DIAG", {"Ambient Temperature (deg C)", "Noise Mean (mV)", "Tilt (deg)", "Depth (m)", "PPM Pings", "PPM Detections"}},
      {"DIAG_FAST", {"Ambient Temperature (deg C)", "Noise Mean (mV)", "Tilt (deg)", "Depth (m)"}}};
  std::vector<std::string> statements;
  for (const auto& [table, columns] : tables) {
    std::string items;
    // Each column adds a minimum and a maximum, with a leading comma because the list continues
    // after count(*). DIAG_FAST with four columns thus computes eight aggregates, the other two
    // tables twelve each. The names hold spaces and brackets and must stay in double quotes.
    for (const auto& column : columns) items += ", min(\"" + column + "\"), max(\"" + column + "\")";
    statements.push_back("SELECT epoch_us(\"Device Time (UTC)\") AS t, count(*)" + items + " FROM \"" + table +
                         "\" WHERE \"Device Time (UTC)\" >= make_timestamp(" + std::to_string(start) +
                         ") AND \"Device Time (UTC)\" < make_timestamp(" + std::to_string(end) + ") GROUP BY 1 ORDER BY 1");
  }
  return statements;
}

// Times the large answers stage by stage, first the two grids and then the diagnostics. `context`
// is a template parameter because main passes a lambda; it is called in each query run, so
// starting the query context counts towards the query figure.
template <class Context>
void print_answer_stages(const corv::bench::RecordsBench& bench, Context& context, const corv::records_db::RecordsDb& db,
                         const corv::records_db::TimeExtent& extent, std::int64_t first_day, std::int64_t hours_end,
                         const std::string& hour_table, const std::string& day_table, std::int64_t whole_end) {
  using corv::bench::measure_answer_stages;
  using corv::bench::print_stages;
  // `--only` picks the whole section ("answer stages") or the items whose label contains it.
  const bool whole = bench.only.empty() || std::string("answer stages").find(bench.only) != std::string::npos;
  // The filter is looked for inside the names, not the other way round. With `--only stages` the
  // whole section runs, with `--only grid` both grids but not the diagnostics. The ", cold" and ",
  // warm" endings are added at printing and cannot be filtered on.
  const auto picked = [&](const std::string& label) { return whole || label.find(bench.only) != std::string::npos; };
  const std::string diagnostics_label = "diagnostics + aggregate, whole range";
  auto& events = *bench.events;
  std::printf("\nanswer stages (p50 ms; the grid's SQL is its cells statement, the diagnostics' the rows and aggregate statements)\n");
  corv::bench::print_stage_header();
  struct Grid {
    std::string label;
    rm::DetailMatrixArgs args;
    std::string floor;
  };
  // The floor statement does the grid's grouping directly on a roll-up. A bucket is the whole
  // number of widths since `start`: a row two hours in gives 7,200,000,000 / 3,600,000,000 = 2 for
  // hourly buckets. `distinct` names the other side of the pair, so a grid by transmitter counts
  // receivers.
  auto grid_floor = [](const std::string& table, const std::string& column, const std::string& row,
                       const std::string& distinct, std::int64_t start, std::int64_t end, std::int64_t width) {
    return "SELECT " + row + ", CAST(floor(CAST((" + column + " - " + std::to_string(start) + ") AS DOUBLE) / " +
           std::to_string(width) + ") AS BIGINT) AS b, sum(detection_count), count(DISTINCT " + distinct + ") FROM " +
           table + " WHERE " + column + " >= " + std::to_string(start) + " AND " + column + " < " + std::to_string(end) +
           " GROUP BY 1, 2 ORDER BY 1, 2 LIMIT 250001";
  };
  // Each floor reads the roll-up whose rows are as wide as the buckets, the hour table for hourly
  // and the day table for daily ones, with the same range and width as the request beside it.
  const std::vector<Grid> grids = {
      {"grid 4,000 hours x transmitter_id", matrix_args(first_day, hours_end, kHour, rm::MatrixPerspective::transmitter_id),
       grid_floor(hour_table, "hour_start_micros", "transmitter_full_id", "receiver_serial", first_day, hours_end, kHour)},
      {"grid whole Dataset daily x receiver_serial", matrix_args(first_day, whole_end, kDay, rm::MatrixPerspective::receiver_serial),
       grid_floor(day_table, "day_start_micros", "receiver_serial", "transmitter_full_id", first_day, whole_end, kDay)},
  };
  for (const Grid& grid : grids) {
    if (!picked(grid.label)) continue;
    // Emptied before each item so that `last` below can't return an event left by an earlier one.
    events.clear();
    auto stages = measure_answer_stages<rm::DetailMatrixResult>(bench.warm, bench.runs, [&]() -> std::optional<rm::DetailMatrixResult> {
      auto ctx = context("detail_matrix");
      auto answer = rm::run_detail_matrix(ctx, grid.args);
      if (!answer) return std::nullopt;
      return std::move(*answer);
    });
    // Empty when the last query run gave no answer or the value tree could not be made; the item
    // then prints no line and the next one goes on.
    if (!stages) continue;
    const Value cells = events.last("detail_matrix_cells_timing");
    print_stages(grid.label, *stages, number_or(cells, "query_map_ms", -1), bare_p50(db, bench.warm, bench.runs, {grid.floor}));
  }
  // Leaves before the floor statements as well, which scan the diagnostic tables over the whole
  // range and would cost time for nothing.
  if (!picked(diagnostics_label)) return;
  // Last: on tens of millions of records the diagnostics answer takes minutes and gigabytes.
  // Receiver diagnostics with the aggregate over the whole range: a new range per run misses the
  // aggregate cache (cold); the same range again hits it (warm).
  const std::int64_t diag_start = *extent.min_micros;
  // The range end is exclusive, so one microsecond is added to take in the last record. It is not
  // const because every cold run moves it on.
  std::int64_t diag_end = *extent.max_micros + 1;
  auto diagnostics = [&](bool cold) {
    // `cold` is copied because the returned lambda outlives this call, while `diag_end` must stay
    // a reference so that each run sees the end the previous one left.
    return [&, cold]() -> std::optional<corv::payloads::ReceiverDiagnosticsResult> {
      corv::payloads::ReceiverDiagnosticsArgs args;
      args.range_start_micros = diag_start;
      // With 3 warm-up and 30 measured runs the cold pass asks for 33 different ends, from max + 2
      // to max + 34. The warm pass then repeats max + 34, which the last cold run has already
      // computed.
      args.range_end_micros = cold ? ++diag_end : diag_end;
      args.include_aggregate = true;
      auto ctx = context("receiver_diagnostics");
      auto answer = corv::query::receiver_diagnostics(ctx, args);
      if (!answer) return std::nullopt;
      return std::move(*answer);
    };
  };
  // Timed before the loop, over the range the first cold run will ask for. Later cold ranges are
  // only microseconds longer, so one floor serves them all.
  const double diag_floor = bare_p50(db, bench.warm, bench.runs, diagnostics_aggregate_floor(diag_start, diag_end + 1));
  // Cold has to come first: the warm pass relies on the aggregate of the last cold range being in
  // the cache.
  for (const bool cold : {true, false}) {
    events.clear();
    auto stages = measure_answer_stages<corv::payloads::ReceiverDiagnosticsResult>(bench.warm, bench.runs, diagnostics(cold));
    if (!stages) continue;
    const Value timing = events.last("core_query_timing");
    // The warm answer takes its aggregate from the cache, so only the selected rows count as SQL
    // there, and no floor is shown beside it.
    const double sql = number_or(timing, "selected_rows_ms") + (cold ? number_or(timing, "aggregate_rows_ms") : 0);
    print_stages(diagnostics_label + (cold ? ", cold" : ", warm"),
                 *stages, sql, cold ? diag_floor : -1);
    // These parts come from the last run's event alone, so they need not add up to the p50 printed
    // above them.
    std::printf("%47s last run: selected rows %.1f, aggregate %.1f (%g rows, %g queries), sort %.1f, materialize %.1f ms\n", "",
                number_or(timing, "selected_rows_ms"), number_or(timing, "aggregate_rows_ms"),
                number_or(timing, "materialized_aggregate_rows"), number_or(timing, "aggregate_query_count"),
                number_or(timing, "sort_ms"), number_or(timing, "materialize_ms"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure is seen as soon as it is measured
  auto bench = corv::bench::open_records_bench(argc, argv, "corvantiline-bench-matrix", "matrix-app");
  if (!bench) return 1;
  auto& s = *bench->services;
  const int warm = bench->warm;
  const int runs = bench->runs;
  auto& events = *bench->events;
  const auto db = s.current_records_db();
  const auto extent = db->time_extent();
  // A Dataset without records has no time extent, and every range below is derived from it.
  if (!extent.min_micros) return 1;
  const std::int64_t first_day = *extent.min_micros / kDay * kDay;
  // Midnight after the last record's day, exclusive. A last record exactly at midnight of day 100
  // gives day 101, so its own day is still covered.
  const std::int64_t end_day = (*extent.max_micros / kDay + 1) * kDay;
  // Made once, before anything is timed, so the statements behind it don't show up in any figure.
  const auto resolution = make_metadata(*db, first_day);
  corv::records_query_context::MetadataLoaders loaders;
  // Stands in for a loaded metadata file: `load` has to hand out a non-null pointer, and `resolve`
  // ignores its argument. The pointer owns nothing and must not be read through. Being static, the
  // int outlives every holder and needs no capture.
  static const int placeholder = 0;
  loaders.load = [](const fs::path&)
      -> std::expected<std::shared_ptr<const corv::expanded_metadata::ExpandedMetadataFile>,
                       corv::records_query_context::MetadataFailure> {
    return std::shared_ptr<const corv::expanded_metadata::ExpandedMetadataFile>(
        std::shared_ptr<const void>(), reinterpret_cast<const corv::expanded_metadata::ExpandedMetadataFile*>(&placeholder));
  };
  // Each call copies the prepared resolution into a new shared object. The lambda refers to
  // `resolution`, which must therefore outlive the loaders.
  loaders.resolve = [&](const auto&) { return std::make_shared<const ExpandedMetadataResolution>(resolution); };
  // Begins a new query context on each call, so every run goes through the same start-up as a
  // separate request.
  auto context = [&](std::string_view command) {
    return *corv::records_query_context::begin_records_query(s, command, loaders);
  };
  // The second day is the exclusive end, one past the last day with records.
  std::printf("Dataset: %llu records, %zu receivers, days %lld..%lld\n",
              static_cast<unsigned long long>(db->record_count()), db->known_receiver_serials().size(),
              static_cast<long long>(first_day / kDay), static_cast<long long>(end_day / kDay));

  struct Request {
    std::string label;
    std::function<std::uint64_t()> run;  // answers the cells (or rows) of the answer
    std::string baseline;                // one plain statement on the roll-up; empty for none
  };
  std::vector<Request> requests;
  auto add_matrix = [&](std::string label, rm::DetailMatrixArgs a, std::string baseline) {
    // The arguments are copied into the closure because it runs long after add_matrix has
    // returned; the rest is captured by reference from main. A failed query counts as 0 cells and
    // its time is still printed, so a 0 in the cells column calls for a look.
    requests.push_back({std::move(label), [&, a] {
                          auto ctx = context("detail_matrix");
                          auto answer = rm::run_detail_matrix(ctx, a);
                          return answer ? answer->cell_count : 0;
                        },
                        std::move(baseline)});
  };
  const std::string day_table = "_det_day_receiver_transmitter_rollup";
  const std::string hour_table = "_det_hour_receiver_transmitter_rollup";
  // Always groups by receiver serial, so it is a fair baseline only for the receiver_serial
  // requests; the others pass an empty string and show a dash.
  auto rollup_sql = [](const std::string& table, const std::string& column, std::int64_t start, std::int64_t end,
                       std::int64_t width) {
    return "SELECT receiver_serial, CAST(floor(CAST((" + column + " - " + std::to_string(start) + ") AS DOUBLE) / " +
           std::to_string(width) + ") AS BIGINT), sum(detection_count), count(DISTINCT transmitter_full_id) FROM " +
           table + " WHERE " + column + " >= " + std::to_string(start) + " AND " + column + " < " +
           std::to_string(end) + " GROUP BY 1, 2";
  };
  // At most 4,096 daily buckets. A Dataset of 5,000 days is cut to its first 4,096, and "whole
  // Dataset" in the labels then means that part; a shorter one ends at end_day.
  const std::int64_t days = std::min<std::int64_t>((end_day - first_day) / kDay, 4096);
  const std::int64_t whole_end = first_day + days * kDay;
  const std::int64_t month_end = first_day + 30 * kDay;
  // Neither this end nor month_end is clipped to the data. 4,000 hours are 166 days and 16 hours,
  // so on a shorter Dataset the last buckets are empty.
  const std::int64_t hours_end = first_day + 4000 * kHour;
  add_matrix("daily, whole Dataset, receiver_serial", matrix_args(first_day, whole_end, kDay, rm::MatrixPerspective::receiver_serial),
             rollup_sql(day_table, "day_start_micros", first_day, whole_end, kDay));
  add_matrix("daily, whole Dataset, receiver_station", matrix_args(first_day, whole_end, kDay, rm::MatrixPerspective::receiver_station), "");
  add_matrix("hourly, 30 days, receiver_serial", matrix_args(first_day, month_end, kHour, rm::MatrixPerspective::receiver_serial),
             rollup_sql(hour_table, "hour_start_micros", first_day, month_end, kHour));
  add_matrix("hourly, 30 days, transmitter_animal", matrix_args(first_day, month_end, kHour, rm::MatrixPerspective::transmitter_animal), "");
  add_matrix("hourly, 30 days, receiver_station", matrix_args(first_day, month_end, kHour, rm::MatrixPerspective::receiver_station), "");
  add_matrix("4,000 hourly buckets, receiver_serial", matrix_args(first_day, hours_end, kHour, rm::MatrixPerspective::receiver_serial),
             rollup_sql(hour_table, "hour_start_micros", first_day, hours_end, kHour));
  add_matrix("4,000 hourly buckets, transmitter_id", matrix_args(first_day, hours_end, kHour, rm::MatrixPerspective::transmitter_id), "");
  // Starting one microsecond after midnight cuts the first hour, so the range is not made of whole
  // roll-up hours. The path column shows which source the query chose for it.
  add_matrix("raw, one week, receiver_serial", matrix_args(first_day + 1, first_day + 7 * kDay, kHour, rm::MatrixPerspective::receiver_serial), "");
  requests.push_back({"range_summary, whole Dataset", [&] {
                        auto ctx = context("range_summary");
                        auto a = rm::run_range_summary(ctx, {first_day, whole_end, std::nullopt, std::nullopt, std::nullopt});
                        return a ? a->total_detections : 0;
                      },
                      "SELECT sum(detection_count), count(DISTINCT transmitter_full_id) FROM " + day_table});
  requests.push_back({"ranked_summary transmitter_id, whole Dataset", [&] {
                        auto ctx = context("ranked_summary");
                        auto a = rm::run_ranked_summary(ctx, {first_day, whole_end, rm::RankedSummaryMode::transmitter_id,
                                                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
                        return a ? a->row_count : 0;
                      },
                      "SELECT transmitter_full_id, sum(detection_count) c FROM " + day_table + " GROUP BY 1 ORDER BY c DESC LIMIT 80"});
  const auto receiver = db->known_receiver_serials().front();
  // Looked up here, outside the timed call, so the bin detail figure holds only the request
  // itself.
  const std::int64_t busy_hour = busiest_hour(*db, receiver).value_or(first_day + 12 * kHour);
  requests.push_back({"bin_detail, one hour, receiver_serial", [&] {
                        auto ctx = context("bin_detail");
                        auto a = rm::run_bin_detail(ctx, {rm::MatrixPerspective::receiver_serial, receiver, busy_hour,
                                                          busy_hour + kHour, std::nullopt, std::nullopt, std::nullopt});
                        return a ? a->detection_count : 0;
                      },
                      ""});

  std::printf("%-46s %9s %9s %9s  %-44s %10s %12s\n", "request", "p50 ms", "p95 ms", "max ms", "path", "cells", "baseline ms");
  for (const auto& request : requests) {
    if (!bench->only.empty() && request.label.find(bench->only) == std::string::npos) continue;
    std::uint64_t cells = 0;
    // Also keeps the plan event of a station or animal matrix from being taken for that of the
    // next request, which may not send one.
    events.clear();
    const auto figures = measure(warm, runs, [&] { cells = request.run(); });
    // Both events describe the last run. They are read before the baseline statement runs.
    const Value timing = events.last("core_query_timing");
    const Value plan = events.last("metadata_matrix_plan_timing");
    std::string path = timing.value("source", std::string("?"));
    if (timing.contains("row_source")) path += "/" + timing["row_source"].get<std::string>();
    // The reason is added only when it is text; a null or missing one leaves the path as it is.
    if (timing.contains("hour_rollup_fallback_reason") && timing["hour_rollup_fallback_reason"].is_string()) {
      path += " (" + timing["hour_rollup_fallback_reason"].get<std::string>() + ")";
    }
    // Microseconds to whole minutes: 3,600,000,000 gives 60, and anything under a minute shows as
    // 0.
    if (plan.is_object()) path += " edge " + std::to_string(plan["edge_span_micros"].get<std::uint64_t>() / 60'000'000) + " min";
    std::string baseline = "-";
    if (!request.baseline.empty()) {
      auto lease = db->lease_read_connection("bench");
      const auto base = measure(warm, runs, [&] { (void)lease->connection().query(request.baseline); });
      char text[32];
      // The baseline is a p95, so it compares with the p95 column and not with the p50.
      std::snprintf(text, sizeof text, "%.2f", base.p95);
      baseline = text;
    }
    std::printf("%-46s %9.2f %9.2f %9.2f  %-44s %10llu %12s\n", request.label.c_str(), figures.p50, figures.p95,
                figures.max, path.c_str(), static_cast<unsigned long long>(cells), baseline.c_str());
    if (plan.is_object()) {
      // The values are printed as JSON text, so a stage reported as null appears as null and needs
      // no check for a number.
      std::printf("%-46s last run: plan %s, load %s, candidates %s, stable %s, edge %s, merge %s ms\n", "",
                  corv::json::compact(plan["host_plan_ms"]).c_str(), corv::json::compact(plan["prepare_ms"]).c_str(),
                  corv::json::compact(plan["candidate_query_ms"]).c_str(), corv::json::compact(plan["stable_query_ms"]).c_str(),
                  corv::json::compact(plan["edge_query_ms"]).c_str(), corv::json::compact(plan["merge_ms"]).c_str());
    }
  }
  print_answer_stages(*bench, context, *db, extent, first_day, hours_end, hour_table, day_table, whole_end);
  rusage usage{};
  // The peak covers the whole process, including opening the project and the answer stages above,
  // so it can't be assigned to one request. Linux reports it in KiB, hence the division by 1024.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.1f MiB (baseline column: p95 of the plain roll-up statement)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
