// Records query benchmark: one project applied from generated logs, then each records query run
// RUNS times through `corvantiline-core --session` (request line in, answer line out, timed around
// both), beside the bare statement it stands for on a DuckDB connection to the published
// records.duckdb. Prints p50 / p95 in milliseconds and the driver's peak memory after the widest
// window. With --project an already applied project is used as it is (the logs are not applied);
// with --compare a second driver (an older build, say) answers every request too, in its own
// session right after the first (one project is open in one session at a time), and its figures
// are printed beside, with a note when its answer text differs. Figures are printed, never judged.
//
//   corvantiline-bench-records-queries --core BIN (--dir LOGS --work DIR | --project DIR --work DIR)
//                                      [--runs N] [--compare BIN] [--only TEXT]

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "core/duckdb/db.h"

namespace {

namespace fs = std::filesystem;
using corv::bench::Clock;
using corv::bench::Json;
using corv::bench::seconds_since;

// A driver session on pipes.
class Session {
 public:
  // Starts the driver with `data_dir` as its own data directory and takes over the process and
  // both pipe ends. A driver that cannot be started aborts the benchmark.
  Session(const fs::path& core, const fs::path& data_dir) {
    const auto child = corv::bench::spawn_piped(core, {"--data-dir", data_dir.string(), "--session"});
    if (child.pid <= 0) std::abort();
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
  }
  // The pipes are closed before the wait, so the driver gets end of input; waiting first would
  // block on a process that is itself still waiting for requests.
  ~Session() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // The answer line of one request as text (progress lines skipped); empty when the session ended.
  std::string call_text(const std::string& command, const Json& args) {
    const std::string line = Json{{"command", command}, {"args", args}}.dump() + "\n";
    // The request has to go out in one write; a short or failed write ends the benchmark.
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    while (true) {
      std::string text = read_line();
      // Progress lines are told apart by their prefix alone. The answer is not parsed, so the
      // timed runs in main do not include the cost of building a Json value from a large answer.
      if (text.empty() || !text.starts_with("{\"progress\"")) return text;
    }
  }
  // The answer line of one request (progress lines skipped).
  Json call(const std::string& command, const Json& args) {
    const std::string line = Json{{"command", command}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    while (true) {
      const std::string text = read_line();
      // An ended session becomes an error object, so parsing never sees an empty text.
      if (text.empty()) return Json{{"error", "session ended"}};
      Json parsed = Json::parse(text);
      if (!parsed.contains("progress")) return parsed;
    }
  }
  // Peak resident memory of the driver so far, in MiB.
  double peak_rss_mib() const {
    // The kernel writes this line as, for example, `VmHWM: 204800 kB`. Dropping the six-character
    // label leaves a number that stod reads up to the unit, and 204800 / 1024 gives 200 MiB. The
    // driver must still be running, since an exited process has no such line and the result would
    // be 0.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  // Returns the next line without its newline. One read may bring several lines or part of one, so
  // whatever follows the newline stays in buffer_ for the next call. An empty result stands for
  // end of file or a read error, and callers take it as the end of the session.
  std::string read_line() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
};

// Picks the nearest rank in the sorted samples. With 50 samples p50 is index 0.5 * 49 + 0.5 = 25
// and p95 is index 47 (47.05 cut down); with 10 samples p95 is index 9, the largest. The input
// must not be empty, because size() - 1 would wrap around. It is taken by value so that the
// caller's samples keep their run order, which main needs to find the first one.
Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

// One line of the printed table. The label is also the text that --only searches, while command
// and args are sent to the driver unchanged.
struct Workload {
  std::string label;
  std::string command;
  Json args;
  std::string bare_sql;  // the statement the query stands for; empty when it runs none
};

// All times here are microseconds since the epoch, so an hour is 3,600 seconds times 1,000,000.
constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kDay = 86'400'000'000;

// Rounds down to a multiple of `unit`, also before the epoch, where plain division would round
// towards zero. With unit 10, 25 gives 20, -1 gives -((1 + 9) / 10) * 10 = -10, and -10 stays -10.
std::int64_t floor_to(std::int64_t v, std::int64_t unit) { return v >= 0 ? v / unit * unit : -((-v + unit - 1) / unit) * unit; }

// The range is half-open: `start` is included and `end` is not. Callers that want the last
// detection included therefore pass max + 1.
std::string det_between(std::int64_t start, std::int64_t end) {
  return "\"Device Time (UTC)\" >= make_timestamp(" + std::to_string(start) + ") AND \"Device Time (UTC)\" < make_timestamp(" +
         std::to_string(end) + ")";
}

// Builds the table of queries from the first and last detection time, both inclusive, and one
// receiver serial. Each entry pairs a driver request with the SQL that reads the same data
// directly, so a change to a range or width on one side has to be made on the other too.
std::vector<Workload> workloads(std::int64_t min, std::int64_t max, const std::string& serial) {
  const std::int64_t day0 = floor_to(min, kDay);
  const std::int64_t year_end = day0 + 365 * kDay;
  // Half the distance is added to min, so the sum of two large timestamps is never formed.
  const std::int64_t mid = min + (max - min) / 2;
  const std::int64_t mid_day = floor_to(mid, kDay);
  // Splits the extent into about 4,096 buckets, counted from the epoch. An extent of 4,096,000,000
  // microseconds gives a width of 1,000,000, or one second. The lower limit of 1 keeps a very
  // short extent from dividing by zero.
  const std::string bucket_raw = "CAST(floor(CAST((epoch_us(\"Device Time (UTC)\") - (0)) AS DOUBLE) / " +
                                 std::to_string(std::max<std::int64_t>((max + 1 - min) / 4096, 1)) + ") AS BIGINT)";
  auto range = [](std::int64_t a, std::int64_t b) { return Json{{"range_start_micros", a}, {"range_end_micros", b}}; };
  auto histogram = [&](std::int64_t a, std::int64_t b, std::int64_t w) {
    Json j = range(a, b);
    j["bucket_width_micros"] = w;
    return j;
  };
  // The bucket origin is the start of the range, so the first bucket begins exactly there;
  // grid_sql subtracts the same start to number its buckets alike.
  auto grid = [&](std::int64_t a, std::int64_t b, std::int64_t w, const char* perspective) {
    Json j = histogram(a, b, w);
    j["bucket_origin_micros"] = a;
    j["perspective"] = perspective;
    j["metric"] = "detection_count";
    return j;
  };
  // Sums an already aggregated roll-up table instead of counting detections. Bucket numbers start
  // at 0 at `a`: with an hourly width, a row two hours after `a` falls in bucket 2. GROUP BY and
  // ORDER BY refer to the first two selected columns, so those must stay the row key and the
  // bucket.
  auto grid_sql = [](const std::string& table, const std::string& column, const std::string& row,
                     const std::string& distinct, std::int64_t a, std::int64_t b, std::int64_t w) {
    return "SELECT " + row + ", CAST(floor(CAST((" + column + " - " + std::to_string(a) + ") AS DOUBLE) / " +
           std::to_string(w) + ") AS BIGINT) AS b, sum(detection_count), count(DISTINCT " + distinct + ") FROM " + table +
           " WHERE " + column + " >= " + std::to_string(a) + " AND " + column + " < " + std::to_string(b) +
           " GROUP BY 1, 2 ORDER BY 1, 2 LIMIT 250001";
  };
  const std::int64_t hours_end = day0 + 4000 * kHour;
  // Counts calendar days including both the first and the last, so data from the 1st to the 3rd
  // gives 3 days, and caps the count at 4,096.
  const std::int64_t days_end = day0 + std::min<std::int64_t>((floor_to(max, kDay) + kDay - day0) / kDay, 4096) * kDay;
  Json diag = range(min, max + 1);
  diag["serial"] = serial;
  // Copied before the flag is set, so the plain diagnostics request stays without it.
  Json diag_agg = diag;
  diag_agg["include_aggregate"] = true;
  // This statement has no time filter and reads all four tables, whereas the request it stands
  // beside covers the detection extent widened by a day at each end.
  const std::string events_all = "SELECT * FROM (SELECT \"Device Time (UTC)\" t FROM \"EVENT\" UNION ALL SELECT \"Device Time (UTC)\" FROM \"EVENT_INIT\" UNION ALL SELECT \"Device Time (UTC)\" FROM \"EVENT_FAULT\" UNION ALL SELECT \"Device Time (UTC)\" FROM \"EVENT_OFFLOAD\") ORDER BY t LIMIT 10001";
  // The order here is the order of running and printing. A window request gives a centre and a
  // full width, which the SQL turns into a range: 60,000,000 around mid becomes mid - 30,000,000
  // up to mid + 30,000,000.
  return {
      {"time extent", "dataset_time_extent", Json::object(), ""},
      {"histogram whole extent (raw)", "density_histogram", histogram(min, max + 1, 0),
       "SELECT " + bucket_raw + " b, count(*) FROM \"DET\" WHERE " + det_between(min, max + 1) + " GROUP BY b ORDER BY b"},
      {"histogram year by day (daily roll-up)", "density_histogram", histogram(day0, year_end, kDay),
       "SELECT day_start_micros, sum(detection_count) FROM _det_day_receiver_transmitter_rollup WHERE day_start_micros >= " +
           std::to_string(day0) + " AND day_start_micros < " + std::to_string(year_end) + " GROUP BY 1 ORDER BY 1"},
      {"histogram 30 days by hour (hourly roll-up)", "density_histogram", histogram(mid_day, mid_day + 30 * kDay, kHour),
       "SELECT hour_start_micros, sum(detection_count) FROM _det_hour_receiver_transmitter_rollup WHERE hour_start_micros >= " +
           std::to_string(mid_day) + " AND hour_start_micros < " + std::to_string(mid_day + 30 * kDay) + " GROUP BY 1 ORDER BY 1"},
      {"det_range_summary", "det_range_summary", Json{{"start_micros", min}, {"end_micros", max + 1}},
       "SELECT count(*), min(\"Device Time (UTC)\"), max(\"Device Time (UTC)\") FROM \"DET\" WHERE " + det_between(min, max + 1)},
      {"det_id_summary", "det_id_summary", range(min, max + 1),
       "SELECT \"Full ID\", count(*) c FROM \"DET\" WHERE " + det_between(min, max + 1) + " GROUP BY 1 ORDER BY c DESC, 1"},
      {"event markers, all (capped)", "event_markers", range(min - kDay, max + kDay), events_all},
      {"event markers, one day", "event_markers", range(mid_day, mid_day + kDay), ""},
      {"diagnostics", "receiver_diagnostics", diag,
       "SELECT * FROM \"DIAG\" WHERE trim(\"Serial Number\") = '" + serial + "' ORDER BY \"Device Time (UTC)\""},
      {"diagnostics with aggregate", "receiver_diagnostics", diag_agg, ""},
      {"grid 4,000 hours x transmitter_id", "detail_matrix", grid(day0, hours_end, kHour, "transmitter_id"),
       grid_sql("_det_hour_receiver_transmitter_rollup", "hour_start_micros", "transmitter_full_id", "receiver_serial",
                day0, hours_end, kHour)},
      {"grid whole Dataset daily x receiver_serial", "detail_matrix", grid(day0, days_end, kDay, "receiver_serial"),
       grid_sql("_det_day_receiver_transmitter_rollup", "day_start_micros", "receiver_serial", "transmitter_full_id",
                day0, days_end, kDay)},
      {"window 1 min", "det_window", Json{{"cursor_micros", mid}, {"window_micros", 60'000'000}},
       "SELECT * FROM \"DET\" WHERE " + det_between(mid - 30'000'000, mid + 30'000'000) + " ORDER BY \"Device Time (UTC)\""},
      {"window 1 h", "det_window", Json{{"cursor_micros", mid}, {"window_micros", kHour}},
       "SELECT * FROM \"DET\" WHERE " + det_between(mid - kHour / 2, mid + kHour / 2) + " ORDER BY \"Device Time (UTC)\""},
  };
}

// Times `sql` on a connection of its own, in milliseconds per run. Any failure gives an empty
// list, even after some good runs, and main then leaves the bare figures out of that line.
std::vector<double> bare_runs(const fs::path& db_path, const std::string& sql, int runs) {
  std::vector<double> ms;
  // Read-only access cannot change the database being measured and lets DuckDB share the file with
  // other read-only processes.
  auto db = corv::duckdb::Database::open(db_path.string(), corv::duckdb::Config().set("access_mode", "READ_ONLY"));
  if (!db) return ms;
  auto connection = corv::duckdb::Connection::connect(*db);
  if (!connection) return ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto result = connection->query(sql);
    if (!result) {
      std::fprintf(stderr, "bare statement failed: %s\n", result.error().message.c_str());
      return {};
    }
    // Fetching every chunk keeps the cost of producing the whole result inside the measured time.
    while (result->next_chunk()) {
    }
    ms.push_back(seconds_since(start) * 1000);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path core, dir, work, given_project, compare;
  std::string only;
  int runs = 50;
  // Arguments are read in pairs of flag and value. An unknown flag is passed over together with
  // its value, and a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--core") core = argv[i + 1];
    else if (arg == "--dir") dir = argv[i + 1];
    else if (arg == "--work") work = argv[i + 1];
    else if (arg == "--project") given_project = argv[i + 1];
    else if (arg == "--compare") compare = argv[i + 1];
    else if (arg == "--only") only = argv[i + 1];
    else if (arg == "--runs") runs = std::stoi(argv[i + 1]);
  }
  // The last condition holds when both or neither of --dir and --project are given, so exactly one
  // of them is required.
  if (core.empty() || work.empty() || (dir.empty() == given_project.empty())) {
    std::fprintf(stderr, "usage: corvantiline-bench-records-queries --core BIN (--dir LOGS --work DIR | --project DIR "
                         "--work DIR) [--runs N] [--compare BIN] [--only TEXT]\n");
    return 2;
  }
  const fs::path project = given_project.empty() ? work / "project" : given_project;
  const fs::path db_path = project / "Corvantiline.project" / "records.duckdb";
  // An existing database skips the whole preparation. A second run with the same --work therefore
  // reuses the earlier project, even if --dir now names other logs.
  if (!fs::exists(db_path)) {
    if (!given_project.empty()) {
      std::fprintf(stderr, "%s holds no applied records database\n", project.string().c_str());
      return 1;
    }
    // Clears everything under --work, including what an interrupted preparation left behind, so
    // that directory must hold nothing worth keeping.
    fs::remove_all(work);
    fs::create_directories(project / "logs");
    for (const auto& log : corv::bench::receiver_logs(dir)) {
      std::error_code ec;
      // A hard link avoids duplicating the log data; where linking fails, for instance across file
      // systems, the file is copied.
      fs::create_hard_link(log, project / "logs" / log.filename(), ec);
      if (ec) fs::copy_file(log, project / "logs" / log.filename());
    }
    // This session lives only until the end of the block, which releases the project before the
    // next session opens it.
    Session setup(core, work / "app");
    const auto start = Clock::now();
    // The steps depend on each other: the rescan needs the open project, its rows supply the paths
    // to include, and the answer to that staging carries the review id that the apply must name.
    setup.call("project_open", Json{{"path", project.string()}});
    const Json scanned = setup.call("files_rescan", Json{{"expected_project_root", project.string()}});
    Json paths = Json::array();
    for (const auto& row : scanned["ok"]["projection"]["rows"]) paths.push_back(row["path"]);
    const Json staged = setup.call("files_set_included", Json{{"paths", paths}, {"included", true}});
    const Json applied = setup.call("project_sync_apply",
                                    Json{{"files_review_id", staged["ok"]["projection"]["files_review_id"]}});
    if (applied["ok"]["kind"] != "applied") {
      std::fprintf(stderr, "apply failed: %s\n", applied.dump().substr(0, 2000).c_str());
      return 1;
    }
    std::printf("applied %zu logs in %.1f s\n", paths.size(), seconds_since(start));
  }

  // The figures of one driver over every workload, the project open in its own session.
  struct Measured {
    std::vector<double> ms;
    std::string answer;  // the last answer's text
  };
  // Runs the whole list in one session and returns one Measured per workload, in list order. The
  // session ends on return, so the project is free for the compared driver or the bare connection.
  auto run_all = [&](const fs::path& binary, const fs::path& app, const std::vector<Workload>& list) {
    std::vector<Measured> out;
    Session s(binary, app);
    s.call("project_open", Json{{"path", project.string()}});
    for (const Workload& w : list) {
      Measured m;
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        m.answer = s.call_text(w.command, w.args);
        // The time is stored before the answer is checked, so a workload that fails at once still
        // has one sample. The printing below relies on that, as it takes the first sample and the
        // percentiles of a list that must not be empty.
        m.ms.push_back(seconds_since(start) * 1000);
        if (m.answer.find("{\"ok\"") != 0) {
          std::fprintf(stderr, "%s: %s\n", w.label.c_str(), m.answer.substr(0, 500).c_str());
          // A failed request ends only this workload; the next ones still run in the same session.
          break;
        }
      }
      out.push_back(std::move(m));
    }
    return out;
  };
  std::int64_t min = 0, max = 0;
  std::string serial;
  {
    // The probe has a block of its own so that its session is gone before the measured ones open
    // the project.
    Session probe(core, work / "app");
    probe.call("project_open", Json{{"path", project.string()}});
    const Json extent = probe.call("dataset_time_extent", Json::object())["ok"];
    min = extent["min_micros"].get<std::int64_t>();
    max = extent["max_micros"].get<std::int64_t>();
    // No serial is named in this request; the one the driver reports as selected is then used for
    // the diagnostics workloads.
    const Json diag = probe.call("receiver_diagnostics", Json{{"range_start_micros", min}, {"range_end_micros", max + 1}});
    serial = diag["ok"]["selected_serial"].is_string() ? diag["ok"]["selected_serial"].get<std::string>() : "";
    const Json records = probe.call("load_status", Json::object())["ok"]["record_count"];
    std::printf("records %s, DET extent [%lld, %lld], %d runs each; %u cores, load average %s; milliseconds, through the "
                "driver | bare statement%s\n",
                records.dump().c_str(), static_cast<long long>(min), static_cast<long long>(max), runs,
                std::thread::hardware_concurrency(), load_average().c_str(),
                compare.empty() ? "" : " | through the compared driver");
  }
  std::vector<Workload> list;
  for (Workload& w : workloads(min, max, serial)) {
    if (only.empty() || w.label.find(only) != std::string::npos) list.push_back(std::move(w));
  }
  const auto first = run_all(core, work / "app", list);
  std::vector<Measured> second;
  if (!compare.empty()) second = run_all(compare, work / "app-compare", list);
  // list, first and second share the same index, because run_all adds one entry for each workload
  // even after a failure.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Workload& w = list[i];
    const Measured& m = first[i];
    const auto driver = percentiles(m.ms);
    // The cold figure is the first run of this workload in a session that has already served the
    // workloads above it. That sample is also part of p50 and p95.
    std::printf("  %-44s cold %8.2f  p50 %8.2f  p95 %8.2f  %8.2f MB", w.label.c_str(), m.ms.front(), driver.p50,
                driver.p95, static_cast<double>(m.answer.size()) / 1e6);
    bool bare_printed = false;
    if (!w.bare_sql.empty()) {
      // At most 20 bare runs are made, so with the default of 50 these percentiles rest on fewer
      // samples than the driver's.
      const auto bare = bare_runs(db_path, w.bare_sql, std::min(runs, 20));
      if (!bare.empty()) {
        const auto b = percentiles(bare);
        std::printf("  | p50 %8.2f  p95 %8.2f", b.p50, b.p95);
        bare_printed = true;
      }
    }
    if (!second.empty()) {
      if (!bare_printed) std::printf("  | %22s", "");
      const auto o = percentiles(second[i].ms);
      // Only the text of the last answer from each driver is compared, byte for byte.
      std::printf("  | cold %8.2f  p50 %8.2f  p95 %8.2f%s", second[i].ms.front(), o.p50, o.p95,
                  second[i].answer == m.answer ? "" : "  ANSWERS DIFFER");
    }
    std::printf("\n");
  }
  // A new driver process is used because the peak never goes down: in a session that had served
  // the workloads, it would include their memory as well.
  Session session(core, work / "app");
  session.call("project_open", Json{{"path", project.string()}});
  const std::int64_t wide = (max - min) / 10;  // about a tenth of the detections
  const auto start = Clock::now();
  const Json window = session.call("det_window", Json{{"cursor_micros", min + (max - min) / 2}, {"window_micros", wide}});
  // The peak is read while the session is still open; the driver ends when main returns.
  std::printf("  wide window: %s rows in window, %zu answered (capped %s) in %.0f ms; driver peak RSS %.0f MiB\n",
              window["ok"]["total_in_window"].dump().c_str(), window["ok"]["rows"].size(),
              window["ok"]["capped"].dump().c_str(), seconds_since(start) * 1000, session.peak_rss_mib());
  return 0;
}
