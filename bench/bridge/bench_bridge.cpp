// The bridge round trip: a call from delivery to answer through the desktop bridge (worker pool and
// blocking pool) and through browser mode's /invoke over loopback HTTP, beside the core command run
// directly (the baseline), for a small answer and for a large one (metadata_get on a generated
// document, about 10 MB of answer text). Then the writing of two large answer records (a
// 250,000-cell detail matrix, receiver diagnostics with aggregate rows) as text, the old way
// (value tree, then its text) beside the new (text straight from the record). Prints p50 / p95;
// nothing is judged.
//
//   corvantiline-bench-bridge [--calls N] [--large-calls N] [--stations N] [--devices N]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <map>

#include "bench/metadata/metadata_document.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/runner.h"
#include "core/json/write.h"
#include "core/records_matrix/matrix_payloads.h"
#include "core/records_query/query_payloads.h"
#include "desktop/bridge.h"
#include "desktop/serve.h"
#include "desktop/setup.h"
#include "desktop/task_pools.h"

namespace {

using namespace corv::desktop;
using Clock = std::chrono::steady_clock;

// One Bridge is set up over application state in a temporary data directory, and the same kinds of
// command are timed directly, through the bridge and through an HTTP server built on that same
// bridge. The measuring helper returns microseconds per run, and the report helpers turn them into
// percentiles. Bridge calls wait for their reply before the next one starts, so the figures are
// latencies of single calls, not throughput under load. The large-answer part needs its project
// opened and its metadata stored first. The writer comparison at the end uses synthetic records
// and does not touch the bridge.
class BenchPlatform final : public ShellPlatform {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const std::string&, const FileFilter&) override {
    // The outer value is a success and the inner optional is empty, so the caller gets an answer
    // without a path rather than an error.
    return std::optional<std::filesystem::path>();
  }
  std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(const FileFilter&) override {
    return std::optional<std::filesystem::path>();
  }
  // Replies at once with an error that holds the command's name, so a caller waiting for the reply
  // is not left hanging.
  void service_call(Call& call) override { call.reply(std::unexpected(call.command)); }
  [[noreturn]] void quit() override { std::exit(0); }
};

// Sorts its own copy of the samples and needs at least one. A percentile is the sample at the
// truncated index q * (n - 1): with 2000 calls, p50 is index 999 and p95 is index 1899, with no
// interpolation.
void report(const char* label, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-44s calls %6zu   p50 %8.1f us   p95 %8.1f us   max %9.1f us\n", label, micros.size(), at(0.5), at(0.95),
              micros.back());
}

// Samples arrive in microseconds and are divided by 1000 for printing. The rate is the text size
// over the median time: 10 MB at a p50 of 40 ms prints 250 MB/s. With 15 runs p95 is index 13, the
// second slowest.
void report_ms(const char* label, std::vector<double> micros, double megabytes) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))] / 1000.0; };
  std::printf("%-52s runs %4zu   p50 %8.1f ms   p95 %8.1f ms   %7.0f MB/s\n", label, micros.size(), at(0.5), at(0.95),
              megabytes / (at(0.5) / 1000.0));
}

void print_machine() {
  double load[3] = {0, 0, 0};
  // When the load cannot be read, the first figure prints as -1.00 and the other two stay at zero,
  // so the failure shows in the output.
  if (::getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("machine: %ld cores, load average %.2f %.2f %.2f\n", ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
}

// `calls` timed runs after `warm` untimed ones (by default as many as the runs, at most 50).
std::vector<double> measure(int calls, const std::function<void()>& one, int warm = -1) {
  // A negative `warm` selects the default: 2000 calls get 50 untimed runs, 20 calls get 20. An
  // explicit 0 turns warming off.
  for (int i = 0; i < (warm < 0 ? std::min(calls, 50) : warm); ++i) one();
  std::vector<double> out;
  out.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    one();
    // The clock is read before the sample is stored, so the cost of the vector is not part of the
    // time.
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return out;
}

// A detail matrix of `cells` cells over 500 rows, as the grid's largest answers look.
corv::records_matrix::DetailMatrixResult make_matrix(std::uint64_t cells) {
  corv::records_matrix::DetailMatrixResult answer;
  answer.range_start_micros = 1'700'000'000'000'000;
  answer.range_end_micros = answer.range_start_micros + 86'400'000'000LL * 365;
  answer.bucket_width_micros = 3'600'000'000LL;
  for (int r = 0; r < 500; ++r) answer.rows.push_back("VR2W-" + std::to_string(130000 + r));
  answer.row_count = answer.rows.size();
  // Cells go row by row within a bucket: cell 1234 is row 234 of bucket 2. 250,000 cells therefore
  // fill 500 hourly buckets for all 500 rows, without a repeated pair, and cover about 21 days of
  // the 365-day range.
  for (std::uint64_t i = 0; i < cells; ++i) {
    // Spreads the counts over 1 to 4000 without a random generator, so the text is the same in
    // each run. Cell 1 gets 1 + 7919 % 4000 = 3920, and its value 3920 / 3 has a long fraction,
    // which makes the number writing do real work.
    const auto count = 1 + (i * 7919) % 4000;
    answer.cells.push_back({static_cast<std::uint32_t>(i % 500), answer.range_start_micros + static_cast<std::int64_t>(i / 500) * answer.bucket_width_micros,
                            static_cast<double>(count) / 3.0, count, 1 + count % 17});
  }
  answer.cell_count = answer.cells.size();
  return answer;
}

// Receiver diagnostics with `rows` sampled rows and as many aggregate rows, six quantities each.
corv::payloads::ReceiverDiagnosticsResult make_diagnostics(std::uint64_t rows) {
  static const char* const keys[] = {"ambient_temperature_c", "noise_mv", "noise_db", "tilt_deg", "depth_m", "pings"};
  corv::payloads::ReceiverDiagnosticsResult answer;
  answer.serials = {"VR2W-130001", "VR2W-130002"};
  answer.selected_serial = "VR2W-130001";
  answer.record_types = {"BATTERY", "DEPTH", "NOISE", "TEMP", "TILT", "MEMORY"};
  for (const char* key : keys) answer.quantities.push_back({key, std::string(key) + " label", 0.5, 99.25});
  std::vector<corv::payloads::ReceiverDiagnosticsAggregateRow> aggregates;
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Rows are one minute apart, so 141,000 of them span about 98 days.
    const std::int64_t t = 1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 60'000'000;
    corv::payloads::ReceiverDiagnosticsRow row{t, answer.record_types[i % 6], {}};
    corv::payloads::ReceiverDiagnosticsAggregateRow aggregate{t, answer.record_types[i % 6], {}, {}};
    for (int k = 0; k < 6; ++k) {
      // The sine keeps values between 10 and 90 while giving them many digits. The aggregate's
      // minimum and maximum are set just below and above the same value, so they enclose it.
      const double v = std::sin(static_cast<double>(i * 6 + k)) * 40.0 + 50.0;
      row.values.set(static_cast<std::size_t>(k), v);
      aggregate.min_values.set(static_cast<std::size_t>(k), v - 0.125);
      aggregate.max_values.set(static_cast<std::size_t>(k), v + 1.0 / 3.0);
    }
    answer.rows.push_back(std::move(row));
    aggregates.push_back(std::move(aggregate));
  }
  // The aggregates are collected in a vector of their own and handed over once complete.
  answer.aggregate_rows = std::move(aggregates);
  answer.row_count = answer.rows.size();
  answer.row_cap = answer.rows.size();
  return answer;
}

// The answer written as text the old way (value tree, then its text) and the new way (straight from
// the record); the two texts must agree, byte for byte.
template <class T>
void compare_writers(const char* name, const T& record, int runs) {
  std::string old_text;
  std::string new_text;
  // The value tree is local to the closure, so its destruction is timed along with its building
  // and its conversion to text.
  auto old_way = [&] {
    auto value = corv::commands::serialize_result("bench", record);
    old_text = corv::json::compact(*value);
  };
  auto new_way = [&] { new_text = corv::commands::answer_record("bench", record).into_text()->json; };
  // Both ways run once untimed, and a difference ends the program before any figure is printed. As
  // the texts are equal, one size in MB serves for the rates of both.
  old_way();
  new_way();
  if (old_text != new_text) {
    std::fprintf(stderr, "%s: the two texts differ\n", name);
    std::exit(1);
  }
  const double mb = static_cast<double>(new_text.size()) / 1e6;
  std::printf("%s: %.1f MB of answer text\n", name, mb);
  report_ms("  before: value tree, then its text", measure(runs, old_way, 1), mb);
  report_ms("  after: text straight from the record", measure(runs, new_way, 1), mb);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  int large_calls = 15;
  int stations = 1000;
  int devices = 7000;
  // A known flag consumes the argument after it, and unknown arguments are skipped. A flag in last
  // place has no value and is ignored: "--calls 500 --devices" leaves devices at 7000.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--calls") calls = std::atoi(argv[++i]);
    else if (flag == "--large-calls") large_calls = std::atoi(argv[++i]);
    else if (flag == "--stations") stations = std::atoi(argv[++i]);
    else if (flag == "--devices") devices = std::atoi(argv[++i]);
  }
  print_machine();
  // The process id keeps benchmarks running at the same time out of each other's data.
  const auto data = std::filesystem::temp_directory_path() / ("corvantiline-bench-bridge-" + std::to_string(::getpid()));
  auto state = setup_app(nullptr, data);
  if (!state) {
    std::fprintf(stderr, "setup failed: %s\n", state.error().c_str());
    return 1;
  }
  BenchPlatform platform;
  TaskPools pools;
  Bridge bridge(state->services, state->instrumentation, state->campaign, platform, pools);

  auto bridged = [&](const char* command) {
    // `command` is captured by copy because the parameter is gone once the outer lambda returns;
    // the rest is captured by reference and lives in main.
    return [&, command] {
      // The reply writes to this local promise through a reference, so the closure must wait on
      // the future before it returns. That wait also makes the timing cover the whole way through
      // the pool and back.
      std::promise<Answer> answer;
      Call call{command, Payload{corv::json::Value::object(), false}, "main", true, nullptr,
                [&answer](Answer a) { answer.set_value(std::move(a)); }};
      bridge.invoke(std::move(call));
      (void)answer.get_future().get();
    };
  };

  std::printf("Bridge round trip (%d calls each; baseline: the core command run directly)\n", calls);
  report("baseline: execute_command project_status", measure(calls, [&] {
           (void)corv::commands::execute_command(*state->services, "project_status", std::nullopt);
         }));
  report("bridge: project_status (worker pool)", measure(calls, bridged("project_status")));
  report("bridge: load_status (blocking pool)", measure(calls, bridged("load_status")));

  BrowserServer server(bridge, random_token());
  // Port 0 asks the system for a free port. The number returned is needed for the client and the
  // Origin header, so binding comes before the listening thread starts.
  const int port = server.bind(0);
  std::thread serving([&] { server.listen(); });
  const std::string address = server.address();
  if (std::getenv("CORV_BENCH_DEBUG")) std::fprintf(stderr, "%s\n", address.c_str());
  // Takes everything after "token=", which is six characters long, so the token has to be the last
  // part of the address.
  const std::string token = address.substr(address.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  // Reusing the connection keeps a TCP handshake out of each call, and switching off Nagle's
  // algorithm keeps small requests from being held back.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                                    {"X-Corvantiline-Token", token}};
  report("browser mode: POST /invoke project_status", measure(calls, [&] {
           auto res = client.Post("/invoke", headers, R"({"cmd":"project_status"})", "application/json");
           // A failed request ends the benchmark, so a quick error cannot pass as a fast sample.
           if (!res || res->status != 200) std::abort();
         }));

  // A large answer: metadata_get on a generated document.
  const auto project = data / "project";
  std::filesystem::create_directories(project);
  auto& services = *state->services;
  const corv::json::Value open_args{{"path", project.string()}};
  const corv::json::Value set_args{{"metadata", *corv::json::to_value(bench::make_metadata_document(stations, devices))}};
  // The project is opened before its metadata is set, and a failed open skips the second command.
  if (!corv::commands::execute_command(services, "project_open", open_args) ||
      !corv::commands::execute_command(services, "metadata_set", set_args)) {
    std::fprintf(stderr, "could not set up the metadata document\n");
    return 1;
  }
  // Fetched once, untimed; its length is what the answers of the timed paths are checked against.
  const std::string large = corv::commands::execute_command_text(services, "metadata_get", std::nullopt).value();
  const double mb = static_cast<double>(large.size()) / 1e6;
  std::printf("\nLarge answer: metadata_get, %.1f MB of answer text (%d calls each; floor: the command run directly)\n",
              mb, large_calls);
  // Two warm-up runs instead of the default, which would double the number of large calls.
  auto large_measure = [&](const std::function<void()>& one) { return measure(large_calls, one, 2); };
  report_ms("floor: execute_command_text metadata_get", large_measure([&] {
              auto text = corv::commands::execute_command_text(services, "metadata_get", std::nullopt);
              if (!text || text->size() != large.size()) std::abort();
            }), mb);
  report_ms("old path: execute_command + compact text", large_measure([&] {
              auto value = corv::commands::execute_command(services, "metadata_get", std::nullopt);
              if (corv::json::compact(*value).size() != large.size()) std::abort();
            }), mb);
  report_ms("bridge: metadata_get (blocking pool)", large_measure([&] {
              std::promise<Answer> answer;
              Call call{"metadata_get", Payload{corv::json::Value::object(), false}, "main", true, nullptr,
                        [&answer](Answer a) { answer.set_value(std::move(a)); }};
              bridge.invoke(std::move(call));
              auto got = answer.get_future().get();
              if (!got || got->size() != large.size()) std::abort();
            }), mb);
  report_ms("browser mode: POST /invoke metadata_get", large_measure([&] {
              auto res = client.Post("/invoke", headers, R"({"cmd":"metadata_get"})", "application/json");
              if (!res || res->status != 200 || res->body.size() != large.size()) std::abort();
            }), mb);
  report_ms("browser mode: POST /invoke/stream metadata_get", large_measure([&] {
              auto res = client.Post("/invoke/stream", headers, R"({"cmd":"metadata_get"})", "application/json");
              // A streamed body may be longer than the answer text, so only a shorter one counts
              // as a failure.
              if (!res || res->status != 200 || res->body.size() < large.size()) std::abort();
            }), mb);

  std::printf("\nAnswer records written as text (floor: the new writer; the old way built the value tree first)\n");
  compare_writers("detail_matrix, 250,000 cells", make_matrix(250'000), 5);
  compare_writers("receiver_diagnostics, 141,000 rows with aggregates", make_diagnostics(141'000), 3);
  // The server is stopped first, because the join waits for the listening call to return.
  server.stop();
  serving.join();
  std::filesystem::remove_all(data);
  // _Exit does not flush the standard streams, so without this, buffered output could be lost when
  // it goes to a pipe or a file.
  std::fflush(stdout);
  std::_Exit(0);  // the pools' threads are not joined, as in the application
}
