// corvantiline-bench-metadata [--runs N] [--stations N] [--devices N]
//
// Milliseconds (p50 / p95 over the runs) of metadata_get and metadata_set as the driver runs them (the
// request line read, the command run, the answer written as compact text) on a project whose document
// holds 20 000 devices and 2 000 stations with ten deployments each (positions, attachments and
// `_source` texts throughout, about 32 MB of file text), each beside its floor: the bare read of the
// file, and the bare write + fsync of its text. Then each command stage by stage, the resolution
// build, and nlohmann::json's parse and pretty dump of the same text as a baseline. Core count and
// load average head the output; peak RSS ends it. Printed, never judged.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/metadata/metadata_document.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/metadata_commands.h"
#include "core/commands/request_text.h"
#include "core/commands/runner.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/key_ordered.h"
#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/platform/fs.h"

namespace {

namespace fs = std::filesystem;
using namespace corv;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so an interval cannot come out
// negative.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Gives the one-minute load average, or -1 when the system supplies no sample, so a printed load
// of -1.0 means unknown.
double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Holds the raw samples of one workload in run order; quantiles are worked out on demand from a
// sorted copy.
struct Figures {
  std::vector<double> ms;
  double p50() const { return at(0.5); }
  // Picks the sample at index floor(q * n) without interpolating, capped at the last one, and
  // needs at least one sample. With 7 runs p50 takes index 3 (3.5 cut down), the fourth smallest,
  // and p95 takes index 6 (6.65 cut down), the largest. Below 20 runs p95 is simply the slowest
  // run.
  double at(double q) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  }
  // The load is read when the line is printed, after the runs, so it is not an average over them.
  void print(const char* name) const {
    std::printf("%-40s p50 %9.1f ms   p95 %9.1f ms   (%zu runs, load %.1f)\n", name, p50(), at(0.95), ms.size(),
                load_average());
  }
};

// Every run counts, the first included, as there is no warm-up. Whatever the callable creates is
// also destroyed inside the timed span, so a figure covers freeing the result as well as making
// it.
template <class F>
Figures measure(int runs, F run) {
  Figures figures;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    figures.ms.push_back(ms_since(start));
  }
  return figures;
}

// Ends the process with status 1 at once, so a workload with a failed step never gets a figure
// printed.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Times named stages that run one after another within one run; each stage's figures over the runs.
class Stages {
 public:
  void time(const char* name, const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    const double ms = ms_since(start);
    // The clock has already stopped, so this search is not charged to the stage. Names are
    // compared as text, so passing the same name in a later run adds to the same figures.
    auto found = std::find_if(stages_.begin(), stages_.end(), [&](const auto& s) { return s.first == name; });
    if (found == stages_.end()) found = stages_.insert(stages_.end(), {name, Figures{}});
    found->second.ms.push_back(ms);
  }
  void print() const {
    for (const auto& [name, figures] : stages_) figures.print(("  " + name).c_str());
  }

 private:
  // A vector rather than a map, so stages print in the order they first ran.
  std::vector<std::pair<std::string, Figures>> stages_;
};

// The driver's session request for `command`, as one line of text.
std::string request_line(std::string_view command, const json::Value& args) {
  json::Value request{{"command", std::string(command)}};
  // A null `args` leaves the member out altogether, which is how the metadata_get line is made.
  if (!args.is_null()) request["args"] = args;
  return json::compact(request);
}

// What the driver does with one request line: reads it (a large line whose command reads its
// arguments from text: all but the argument value), runs the command, writes the answer line.
std::string drive(backend_session::BackendServices& services, const std::string& line) {
  std::expected<std::string, commands::CommandError> answer;
  const auto span = commands::find_member_span(line, "args");
  // Both tests matter: a long line without `args` has no span to cut out. From 1 << 20 = 1,048,576
  // bytes up, the argument value is never parsed into a JSON tree here but handed on as a view
  // into `line`.
  if (line.size() >= (1 << 20) && span) {
    auto rest = json::parse(commands::without_member_value(line, *span));
    require(rest.has_value(), "request line");
    answer = commands::execute_command_text_args(services, rest->at("command").get<std::string>(),
                                                 std::string_view(line).substr(span->begin, span->size));
  } else {
    auto request = json::parse(line);
    require(request.has_value(), "request line");
    // Stays empty when the request has no `args` member, which keeps a missing member distinct
    // from one that is present but null.
    std::optional<json::Value> args;
    if (auto found = request->find("args"); found != request->end()) args = std::move(*found);
    answer = commands::execute_command_text(services, request->at("command").get<std::string>(), std::move(args));
  }
  require(answer.has_value(), "command");
  // The answer is already JSON text, so it is spliced in as it stands and not encoded again.
  return "{\"ok\":" + *answer + "}";
}

using Validated = std::expected<expanded_metadata::MetadataResponse, expanded_metadata::ExpandedMetadataError>;

// The metadata route's answer holding `response`, and its text written as the route has it written.
std::optional<commands::CommandAnswer> answer_text(Validated& response) {
  // Moves the response out, so anything that reads `response->metadata` has to run before this
  // call.
  std::optional<commands::CommandAnswer> answer = commands::answer_record(
      "metadata", expanded_metadata::KeyOrdered<expanded_metadata::MetadataResponse>{std::move(*response)});
  // The text is freed on return, within the caller's timing. The optional remains engaged after
  // the move and is returned so that the caller can time its destruction as a separate stage.
  auto text = std::move(*answer).into_text();
  require(text.has_value(), "answer text");
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, stations = 2000, devices = 20000;
  // Reads flag and value in pairs; a last flag without a value and unknown flags are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = value;
    if (flag == "--stations") stations = value;
    if (flag == "--devices") devices = value;
  }
  std::printf("%u cores, load average %.1f at the start\n", std::thread::hardware_concurrency(), load_average());
  // The process id keeps benchmarks running at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("corv-bench-metadata-" + std::to_string(::getpid()));
  fs::create_directories(root / "project");
  auto services = backend_session::build_backend_services(root / "app", "bench");
  require(services.has_value(), "services");
  require(services.value()->project_open({root / "project", std::nullopt}).has_value(), "project_open");

  const auto document = bench::make_metadata_document(stations, devices);
  const json::Value submitted{{"metadata", *json::to_value(document)}};
  const std::string set_line = request_line("metadata_set", submitted);
  const std::string get_line = request_line("metadata_get", json::Value());
  // An untimed first set writes the metadata file, which the size line below, the reads and
  // metadata_get all depend on.
  drive(**services, set_line);
  const fs::path data_dir = root / "project" / "Corvantiline.project";
  const fs::path file = data_dir / expanded_metadata::kFileName;
  std::printf("document: %d stations x 10 deployments, %d devices, %.1f MB of file text, %.1f MB request\n",
              stations, devices, static_cast<double>(fs::file_size(file)) / 1e6,
              static_cast<double>(set_line.size()) / 1e6);

  // ---- End to end, beside the floors ----
  std::string text;
  // Leaves the file's content in the shared `text`, which the write floor, the decode stage and
  // the nlohmann baselines use later. The file-read floor must therefore run before the write
  // floor, or the latter would write an empty string.
  const auto read_text = [&] {
    auto read = platform::read_regular_file(file);
    require(read.has_value(), "read the file");
    text = std::move(*read);
  };
  const fs::path copy = root / "floor-copy.json";
  // The fsync is part of the floor because a write alone may return with the data still in the
  // page cache.
  const auto write_text = [&] {
    platform::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    require(fd.valid() && platform::write_all(fd.get(), text).has_value() && ::fsync(fd.get()) == 0, "write the copy");
  };
  measure(runs, [&] { drive(**services, get_line); }).print("metadata_get (request line to answer line)");
  measure(runs, read_text).print("  floor: file read");
  measure(runs, [&] { drive(**services, set_line); }).print("metadata_set (request line to answer line)");
  measure(runs, write_text).print("  floor: file write + fsync");

  // ---- Stage by stage ----
  std::printf("metadata_get by stage:\n");
  Stages get_stages;
  for (int i = 0; i < runs; ++i) {
    // Declared afresh for each run, because the stages below move the content from one variable to
    // the next.
    std::expected<expanded_metadata::ExpandedMetadataFile, json::DecodeError> decoded;
    Validated validated;
    get_stages.time("file read", read_text);
    get_stages.time("decode", [&] { decoded = expanded_metadata::from_text(text); });
    require(decoded.has_value(), "decode");
    // Consumes the decoded file, so `decoded` must not be read after this stage.
    get_stages.time("normalise + validate", [&] {
      validated = expanded_metadata::normalize_and_validate(std::move(*decoded),
                                                            expanded_metadata::ValidationScope::persisted_metadata);
    });
    require(validated.has_value(), "validate");
    // A side figure on the same document, to set beside the answer text. It has to come before
    // that stage, which moves the metadata out of `validated`.
    get_stages.time("(pretty text of the same document)", [&] {
      require(expanded_metadata::to_text(validated->metadata).has_value(), "pretty text");
    });
    std::optional<commands::CommandAnswer> answer;
    get_stages.time("answer text", [&] { answer = answer_text(validated); });
    // Destruction gets its own stage; otherwise it would happen at the closing brace of the loop,
    // outside any figure.
    get_stages.time("release", [&] {
      answer.reset();
      validated = {};
    });
  }
  get_stages.print();

  std::printf("metadata_set by stage:\n");
  Stages set_stages;
  for (int i = 0; i < runs; ++i) {
    std::optional<commands::MemberSpan> span;
    std::expected<commands::metadata::MetadataSetArgs, commands::CommandError> args;
    Validated validated;
    std::expected<std::string, json::WriteError> pretty;
    // Makes the same cut as the large-line branch of `drive`, but whatever the size. With a
    // document small enough for a request under 1 MiB, the end-to-end figure takes the other
    // branch and these stages do not add up to it.
    set_stages.time("request line read", [&] {
      span = commands::find_member_span(set_line, "args");
      require(span && json::parse(commands::without_member_value(set_line, *span)).has_value(), "request line");
    });
    set_stages.time("args decode", [&] {
      args = commands::parse_args_text<commands::metadata::MetadataSetArgs>(
          "metadata_set", std::string_view(set_line).substr(span->begin, span->size));
    });
    require(args.has_value(), "args decode");
    // Validates under the command payload scope, whereas the get stages use the persisted metadata
    // scope, so the two figures of this name need not match.
    set_stages.time("normalise + validate", [&] {
      validated = expanded_metadata::normalize_and_validate(std::move(args->metadata),
                                                            expanded_metadata::ValidationScope::command_payload);
    });
    require(validated.has_value(), "validate");
    set_stages.time("pretty text", [&] { pretty = expanded_metadata::to_text(validated->metadata); });
    require(pretty.has_value(), "pretty text");
    // Placed in the same directory as the real file so that the rename stays within one file
    // system, where it replaces the target in a single step.
    const fs::path temporary = data_dir / ".bench-stage-copy";
    set_stages.time("temporary write + fsync", [&] {
      platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      require(fd.valid() && platform::write_all(fd.get(), *pretty).has_value() && ::fsync(fd.get()) == 0, "write");
    });
    // The file's own fsync does not cover its directory entry, so the directory is synced too for
    // the new name to survive a crash.
    set_stages.time("rename + directory fsync", [&] {
      require(::rename(temporary.c_str(), file.c_str()) == 0 && platform::sync_directory(data_dir).has_value(),
              "rename");
    });
    std::optional<commands::CommandAnswer> answer;
    set_stages.time("answer text", [&] { answer = answer_text(validated); });
    set_stages.time("release", [&] {
      answer.reset();
      // Storing an error destroys the decoded arguments held until now, which puts their release
      // inside this stage.
      args = std::unexpected(commands::CommandError::internal(""));
      validated = {};
    });
  }
  set_stages.print();

  // Builds from the generated document still in memory, not from the file. The check makes sure
  // the build found attachments.
  measure(runs, [&] {
    auto resolution = metadata_resolution::ExpandedMetadataResolution::build(document);
    require(!resolution.host_attachments.empty(), "resolution");
  }).print("resolution build");
  measure(runs, [&] { auto value = nlohmann::json::parse(text); }).print("baseline: nlohmann parse");
  // Parsed once outside the timing, so the dump baseline below covers only the writing.
  const auto parsed = nlohmann::json::parse(text);
  measure(runs, [&] { auto dumped = parsed.dump(2); }).print("baseline: nlohmann dump(2)");

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, hence the single division. It is the high-water mark of the
  // whole process, with the generated document and the request line included.
  std::printf("peak RSS %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(root);
  return 0;
}
