// Deployment-metadata workloads: devices mined from ~10 M generated detections (each statement's
// time and the total, on the roll-up path and the forced raw path, beside one distinct-detection
// GROUP BY over DET), tag sheets of 5,000 and 50,000 rows read, merged and written, and the
// archive-bomb refusals. Each workload runs in a child process so its peak memory is its own.
// Figures are printed, never judged.
//
//   corvantiline-bench-metadata-devices [--detections N] [--sheets DIR] [--bombs DIR]
//
// DIR of --sheets holds tags-5000.xlsx/.xls and tags-50000.xlsx/.xls (bench/run-metadata-devices writes
// them); --bombs is the folder of the committed fixtures declared_300mib.xlsx and understated.xlsx.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_support.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/metadata_log_devices/metadata_log_devices.h"
#include "core/metadata_tag_sheet_import/tag_sheet_merge.h"
#include "core/records_db/ingest.h"

namespace fs = std::filesystem;
using corv::bench::Clock;
using corv::bench::Json;
using corv::bench::run_in_child;
using corv::bench::seconds_since;

namespace {

struct Options {
  std::uint64_t detections = 10'000'000;
  fs::path sheets;
  fs::path bombs;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--detections") options.detections = std::stoull(value);
    else if (flag == "--sheets") options.sheets = value;
    else if (flag == "--bombs") options.bombs = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return options;
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

// A records database of `n` detections: 60 receivers, 3,000 transmitters, each receiver hearing its
// own built-in transmitter now and then; 1 in 50 rows repeated as if two log files overlapped.
corv::records_db::RecordsDb generated_records(const fs::path& path, std::uint64_t n) {
  corv::bench::remove_database(path);
  auto db = corv::records_db::RecordsDb::open_read_write(path);
  must(db.has_value(), "cannot open the database");
  auto guard = db->lock_connection("bench");
  must(guard.has_value(), "cannot lock");
  auto& c = guard->connection();
  const std::string rows = std::to_string(n);
  const std::string sql =
      "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Serial Number\", "
      "\"Detection Type\", \"Full ID\") SELECT 1, i, TIMESTAMP '2024-01-01' + to_seconds(i // 1.3 * 7 % 31536000), "
      "'R' || (i % 60), CASE WHEN i % 97 = 0 THEN 'PPM_SELF' ELSE 'PPM' END, CASE WHEN i % 97 = 0 THEN 'A180-1702-' || "
      "(i % 60) ELSE 'A69-1601-' || (hash(i) % 3000) END FROM range(" + rows + ") t(i) UNION ALL SELECT 2, i, "
      "TIMESTAMP '2024-01-01' + to_seconds(i // 1.3 * 7 % 31536000), 'R' || (i % 60), 'PPM', 'A69-1601-' || (hash(i) % "
      "3000) FROM range(" + rows + ") t(i) WHERE i % 50 = 1 AND i % 97 <> 0";
  must(c.execute(sql).has_value(), "cannot generate detections");
  must(c.execute("INSERT INTO _project_file SELECT i, 'f' || i, 'f' || i, 'R' || i, NULL, (SELECT count(*) FROM \"DET\" "
                     "WHERE _project_file_id = i), 0 FROM range(62) t(i)").has_value(),
       "cannot add project files");
  must(corv::records_db::rebuild_det_rollups(c).has_value(), "cannot rebuild the roll-ups");
  must(c.execute("CHECKPOINT").has_value(), "cannot checkpoint");
  return std::move(*db);
}

// One search over the database: the distinct-detection GROUP BY over DET alone as the yardstick,
// then every statement of the evidence with its time, the plan, and the total.
Json mining(const fs::path& path, bool force_raw) {
  auto db = corv::records_db::RecordsDb::open_read_only(path);
  must(db.has_value(), db ? "" : "cannot reopen the database: " + db.error().message);
  Json out;
  {
    auto lease = db->lease_read_connection("bench");
    must(lease.has_value(), "no lease");
    const auto start = Clock::now();
    auto baseline = lease->connection().query("SELECT count(*) FROM (" + corv::metadata_log_devices::raw_detection_sql() + ")");
    out["baseline_distinct_group_by_s"] = seconds_since(start);
    must(baseline.has_value(), "baseline failed");
  }
  Json statements = Json::array();  // [label, seconds] in the order they ran
  auto start = Clock::now();
  auto observations = corv::metadata_log_devices::gather_observations(
      *db, force_raw, [&](std::string_view label, double seconds) { statements.push_back(Json::array({std::string(label), seconds})); });
  const double evidence = seconds_since(start);
  must(observations.has_value(), observations ? "" : observations.error().message);
  start = Clock::now();
  auto plan = corv::metadata_log_devices::plan_devices_from_logs(*observations, {}, 2);
  const double planning = seconds_since(start);
  statements.push_back(Json::array({"plan", planning}));
  out["statements_s"] = statements;
  out["total_s"] = evidence + planning;
  out["transmitters"] = observations->transmitters.size();
  out["devices_proposed"] = plan.metadata.devices.size();
  return out;
}

Json tag_sheet(const fs::path& file) {
  Json out;
  auto start = Clock::now();
  auto table = corv::metadata_tag_sheet_import::open_tag_sheet_file(file);
  out["read_s"] = seconds_since(start);
  must(table.has_value(), table ? "" : table.error());
  corv::expanded_metadata::ExpandedMetadataFile document;
  start = Clock::now();
  auto summary = corv::metadata_tag_sheet_import::import_tag_sheet(document, *table);
  out["merge_s"] = seconds_since(start);
  must(summary.has_value(), summary ? "" : summary.error());
  const fs::path dir = fs::temp_directory_path() / ("corvantiline-bench-metadata-devices-" + std::to_string(::getpid()));
  start = Clock::now();
  auto written = corv::expanded_metadata::write_file(dir, document);
  out["write_s"] = seconds_since(start);
  fs::remove_all(dir);
  must(written.has_value(), "write failed");
  out["devices"] = document.devices.size();
  return out;
}

Json refusal(const fs::path& file) {
  auto start = Clock::now();
  auto table = corv::metadata_tag_sheet_import::open_tag_sheet_file(file);
  Json out;
  out["refusal_s"] = seconds_since(start);
  out["refused"] = !table.has_value();
  out["file_bytes"] = fs::file_size(file);
  return out;
}

void print(const std::string& label, const corv::bench::ChildRun& run) {
  std::fflush(stdout);
  std::printf("%-34s peak RSS %7.1f MiB  %s\n", label.c_str(), run.rss_mib, run.figures.dump().c_str());
}

void mine(const fs::path& db_path, std::uint64_t detections) {
  std::printf("generating %llu detections...\n", static_cast<unsigned long long>(detections));
  auto start = Clock::now();
  { auto db = generated_records(db_path, detections); }
  std::printf("generated in %.1f s\n", seconds_since(start));
  std::fflush(stdout);
  print("mining, hourly roll-up path", run_in_child([&] { return mining(db_path, false); }));
  print("mining, forced raw path", run_in_child([&] { return mining(db_path, true); }));
  corv::bench::remove_database(db_path);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const fs::path db_path = fs::temp_directory_path() / "corvantiline-bench-metadata-devices.duckdb";
  if (options.detections > 0) mine(db_path, options.detections);  // 0: tag sheets and refusals only
  if (!options.sheets.empty()) {
    for (const char* name : {"tags-5000.xlsx", "tags-5000.xls", "tags-50000.xlsx", "tags-50000.xls"}) {
      const fs::path file = options.sheets / name;
      if (fs::exists(file)) print(name, run_in_child([&] { return tag_sheet(file); }));
    }
  }
  if (!options.bombs.empty()) {
    for (const char* name : {"declared_300mib.xlsx", "understated.xlsx"}) {
      print(std::string("refusal ") + name, run_in_child([&] { return refusal(options.bombs / name); }));
    }
  }
  return 0;
}
