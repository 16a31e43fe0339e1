// corvantiline-bench-metadata [--runs N] [--stations N] [--devices N]
//
// Milliseconds (p50 / p95 over the runs) of metadata_get and metadata_set through the command runner
// on a project whose document holds 20 000 devices and 2 000 stations with ten deployments each
// (positions, attachments and `_source` texts throughout, about 20 MB of file text), of building the
// resolution index from it, and, as the baseline, of nlohmann::json parsing the file text and dumping
// it again pretty. Answers are turned into compact text as the driver does. Peak RSS at the end.
// Printed, never judged.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/commands/runner.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/json/write.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "bench/metadata/metadata_document.h"

namespace {

namespace fs = std::filesystem;
using namespace corv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> ms;
  void print(const char* name) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-34s p50 %9.1f ms   p95 %9.1f ms   (%zu runs)\n", name, at(0.5), at(0.95), ms.size());
  }
};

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

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, stations = 2000, devices = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = value;
    if (flag == "--stations") stations = value;
    if (flag == "--devices") devices = value;
  }
  const fs::path root = fs::temp_directory_path() / ("corv-bench-metadata-" + std::to_string(::getpid()));
  fs::create_directories(root / "project");
  auto services = backend_session::build_backend_services(root / "app", "bench");
  require(services.has_value(), "services");
  require(services.value()->project_open({root / "project", std::nullopt}).has_value(), "project_open");

  const auto document = bench::make_metadata_document(stations, devices);
  const json::Value submitted{{"metadata", *json::to_value(document)}};
  auto first = commands::execute_command(**services, "metadata_set", submitted);
  require(first.has_value(), "first metadata_set");
  const fs::path file = root / "project" / "Corvantiline.project" / "expanded-metadata.json";
  std::printf("document: %d stations x 10 deployments, %d devices, %.1f MB of file text\n", stations, devices,
              static_cast<double>(fs::file_size(file)) / 1e6);

  measure(runs, [&] {
    auto answer = commands::execute_command(**services, "metadata_get", std::nullopt);
    require(answer.has_value(), "metadata_get");
    std::string text = json::compact(*answer);
  }).print("metadata_get (answer as text)");
  measure(runs, [&] {
    auto answer = commands::execute_command(**services, "metadata_set", submitted);
    require(answer.has_value(), "metadata_set");
    std::string text = json::compact(*answer);
  }).print("metadata_set (answer as text)");
  measure(runs, [&] {
    auto read = expanded_metadata::read_file(file.parent_path());
    require(read.has_value(), "read_file");
  }).print("  of which: file read and decode");
  measure(runs, [&] {
    auto resolution = metadata_resolution::ExpandedMetadataResolution::build(document);
    require(!resolution.host_attachments.empty(), "resolution");
  }).print("resolution build");

  std::string text;
  const auto read_text = [&] {
    text.clear();
    std::FILE* in = std::fopen(file.c_str(), "rb");
    require(in != nullptr, "open the file");
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  };
  measure(runs, read_text).print("floor: file read");
  const fs::path copy = root / "floor-copy.json";
  measure(runs, [&] {
    std::FILE* out = std::fopen(copy.c_str(), "wb");
    require(out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size(), "write the copy");
    require(std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0 && std::fclose(out) == 0, "fsync the copy");
  }).print("floor: file write + fsync");
  measure(runs, [&] { auto value = nlohmann::json::parse(text); }).print("baseline: nlohmann parse");
  const auto parsed = nlohmann::json::parse(text);
  measure(runs, [&] { auto dumped = parsed.dump(2); }).print("baseline: nlohmann dump(2)");

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(root);
  return 0;
}
