// Scan files throughput: a rescan of an unchanged project folder reads and hashes every file in
// full, so its floor is the time sha256sum takes for the same bytes. Prints MB/s of the first scan
// (every file new), of the rescan and of sha256sum, the rescan's share of the floor, and the peak
// memory of one rescan. Figures are printed, never judged.
//
//   corvantiline-bench-scan [--dir DIR] [--files N] [--det-rows R] [--runs K]
//
// The logs are generated once into DIR/project/logs (default /tmp/corvantiline-bench-scan, 1,000
// logs of 15,000 detections, about 3 MB each) and reused by later runs with the same parameters.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/parse/measure.h"
#include "bench/synth/synth.h"
#include "core/project_control/project_control.h"
#include "core/project_dataset/scan_publication.h"

namespace fs = std::filesystem;
using corv::bench::RunCounts;
using corv::bench::RunFigures;

namespace {

struct Options {
  fs::path dir = "/tmp/corvantiline-bench-scan";
  std::uint64_t files = 1000;
  std::uint64_t det_rows = 15000;
  int runs = 3;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: corvantiline-bench-scan [--dir DIR] [--files N] [--det-rows R] [--runs K]\n", why);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--dir") options.dir = value;
    else if (flag == "--files") options.files = std::stoull(value);
    else if (flag == "--det-rows") options.det_rows = std::stoull(value);
    else if (flag == "--runs") options.runs = std::max(1, std::stoi(value));
    else usage(("unknown option " + flag).c_str());
  }
  return options;
}

// The project folder of this parameter set, with its logs generated when missing.
fs::path prepare_project(const Options& options) {
  const fs::path project = options.dir / ("files" + std::to_string(options.files) + "-det" +
                                          std::to_string(options.det_rows)) / "project";
  const fs::path done = project.parent_path() / "generated";
  if (!fs::exists(done)) {
    fs::remove_all(project);
    std::fprintf(stderr, "generating %llu logs of %llu detections into %s\n",
                 static_cast<unsigned long long>(options.files), static_cast<unsigned long long>(options.det_rows),
                 project.c_str());
    corv::synth::SetOptions set{project / "logs", options.files, options.det_rows, 1, 0};
    if (auto generated = corv::synth::generate_log_set(set); !generated) {
      std::fprintf(stderr, "generation failed: %s\n", generated.error().message.c_str());
      std::exit(1);
    }
    std::ofstream(done) << "ok\n";
  }
  // A fresh control directory each run, so that the first scan sees every file as new.
  const fs::path control = project / corv::project_control::kControlDirName;
  fs::remove_all(control);
  if (auto created = corv::project_control::init_data_dir(control, {}); !created) {
    std::fprintf(stderr, "cannot create the control directory: %s\n", created.error().to_string().c_str());
    std::exit(1);
  }
  return project;
}

std::vector<std::string> log_paths(const fs::path& project, std::uint64_t& bytes) {
  std::vector<std::string> paths;
  bytes = 0;
  for (const auto& entry : fs::directory_iterator(project / "logs")) {
    paths.push_back(entry.path().string());
    bytes += entry.file_size();
  }
  std::ranges::sort(paths);
  return paths;
}

RunFigures scan_once(const fs::path& project) {
  return corv::bench::run_in_child([&] {
    RunCounts counts;
    auto outcome = corv::scan_publication::commit_scan(project / corv::project_control::kControlDirName, project, {});
    if (!outcome) {
      counts.error = outcome.error().to_string();
      return counts;
    }
    counts.rows = outcome->summary.accepted_valid_new_files;
    counts.failures = outcome->summary.inspection_failures;
    return counts;
  });
}

double mb_per_s(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const fs::path project = prepare_project(options);
  std::uint64_t bytes = 0;
  std::vector<std::string> paths = log_paths(project, bytes);

  const RunFigures first = scan_once(project);  // also brings the files into the page cache
  if (!first.counts.error.empty()) {
    std::fprintf(stderr, "first scan failed: %s\n", first.counts.error.c_str());
    return 1;
  }
  std::vector<std::string> argv_sha = {"sha256sum"};
  argv_sha.insert(argv_sha.end(), paths.begin(), paths.end());
  std::vector<double> floor_seconds, rescan_seconds;
  std::uint64_t peak_rss_kib = 0;
  for (int run = 0; run < options.runs; ++run) {
    floor_seconds.push_back(corv::bench::time_command(argv_sha));
    const RunFigures rescan = scan_once(project);
    if (!rescan.counts.error.empty()) {
      std::fprintf(stderr, "rescan failed: %s\n", rescan.counts.error.c_str());
      return 1;
    }
    rescan_seconds.push_back(rescan.seconds);
    peak_rss_kib = std::max(peak_rss_kib, rescan.peak_rss_kib);
  }
  const double best_floor = *std::ranges::min_element(floor_seconds);
  const double best_rescan = *std::ranges::min_element(rescan_seconds);

  std::printf("scan benchmark: %zu logs, %.1f MB (%.2f MB each), %d run(s), warm page cache\n", paths.size(),
              bytes / 1e6, bytes / 1e6 / std::max<std::size_t>(paths.size(), 1), options.runs);
  std::printf("  %-34s %8.2f s %9.1f MB/s  (%llu new files accepted, %llu with problems)\n", "first scan (all files new)",
              first.seconds, mb_per_s(bytes, first.seconds), static_cast<unsigned long long>(first.counts.rows),
              static_cast<unsigned long long>(first.counts.failures));
  std::printf("  %-34s %8.2f s %9.1f MB/s  (best of %d)\n", "rescan (unchanged folder)", best_rescan,
              mb_per_s(bytes, best_rescan), options.runs);
  if (best_floor < 0) {
    std::printf("  %-34s could not be run\n", "sha256sum (floor)");
  } else {
    std::printf("  %-34s %8.2f s %9.1f MB/s  (best of %d)\n", "sha256sum of the same files (floor)", best_floor,
                mb_per_s(bytes, best_floor), options.runs);
    std::printf("  rescan throughput is %.0f%% of the floor\n", 100.0 * best_floor / best_rescan);
  }
  std::printf("  peak resident memory of a rescan: %.1f MiB\n", peak_rss_kib / 1024.0);
  return 0;
}
