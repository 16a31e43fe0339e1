// Each hostile tag sheet at the size first measured (hundreds of MiB unpacked), imported in a child
// process of its own: wall time and the child's peak resident memory, beside the 5 s and 512 MiB
// the import is held to. Printed, never judged.

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"
#include "core/metadata_tag_sheet_import/tests/hostile_workbooks.h"
#include "bench/support/bench_support.h"

namespace fs = std::filesystem;
namespace hostile = corv::metadata_tag_sheet_import::testing;

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvantiline-bench-hostile";
  fs::create_directories(dir);
  std::printf("%-36s %10s %10s %10s  %s\n", "workbook", "file KiB", "ms", "peak MiB", "answer");
  for (const auto& workbook : hostile::hostile_workbooks(true)) {
    const fs::path path = hostile::write_hostile_workbook(dir, workbook.name, true);
    const auto size_kib = fs::file_size(path) / 1024;
    const auto started = corv::bench::Clock::now();
    const auto run = corv::bench::run_in_child([&] {
      auto table = corv::metadata_tag_sheet_import::open_tag_sheet_file(path);
      return corv::bench::Json{{"answer", table ? std::string("a table") : table.error()}};
    });
    const double ms = corv::bench::seconds_since(started) * 1000.0;
    std::string answer = run.figures.value("answer", run.figures.dump());
    const auto at = answer.find(path.string());
    if (at != std::string::npos) answer.replace(at, path.string().size(), "{path}");
    std::printf("%-36s %10llu %10.0f %10.1f  %s%s\n", workbook.name.c_str(), static_cast<unsigned long long>(size_kib), ms,
                run.rss_mib, answer == workbook.message ? "" : "UNEXPECTED: ",
                answer.c_str());
    fs::remove(path);
  }
  std::printf("held to: 5000 ms and 512 MiB per workbook\n");
  return 0;
}
