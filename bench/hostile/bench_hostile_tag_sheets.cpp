// Each hostile tag sheet at the size first measured (hundreds of MiB unpacked), imported in a child
// process of its own: wall time and the child's peak resident memory, beside the 5 s and 512 MiB
// the import is held to. Printed, never judged.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"
#include "core/metadata_tag_sheet_import/tests/hostile_workbooks.h"

namespace fs = std::filesystem;
namespace hostile = corv::metadata_tag_sheet_import::testing;

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvantiline-bench-hostile";
  fs::create_directories(dir);
  std::printf("%-36s %10s %10s %10s  %s\n", "workbook", "file KiB", "ms", "peak MiB", "answer");
  for (const auto& workbook : hostile::hostile_workbooks(true)) {
    const fs::path path = hostile::write_hostile_workbook(dir, workbook.name, true);
    const auto size_kib = fs::file_size(path) / 1024;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto table = corv::metadata_tag_sheet_import::open_tag_sheet_file(path);
      const std::string text = table ? std::string("a table") : table.error();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const auto at = answer.find(path.string());
    if (at != std::string::npos) answer.replace(at, path.string().size(), "{path}");
    std::printf("%-36s %10llu %10.0f %10.1f  %s%s\n", workbook.name.c_str(), static_cast<unsigned long long>(size_kib), ms,
                static_cast<double>(usage.ru_maxrss) / 1024.0, answer == workbook.message ? "" : "UNEXPECTED: ",
                answer.c_str());
    fs::remove(path);
  }
  std::printf("held to: 5000 ms and 512 MiB per workbook\n");
  return 0;
}
