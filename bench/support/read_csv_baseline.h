#pragma once

// The baseline a user would pick instead of the Dataset update: DuckDB's own CSV reader loading the
// DET lines of the receiver logs into the DET table of a fresh file database, with a checkpoint.

#include <filesystem>
#include <vector>

#include "bench/support/bench_support.h"

namespace corv::bench {

// Every column read as text, the DET columns cast to the table's types, on `threads` threads.
// Answers seconds, load_s, checkpoint_s, rows and det_rows, or {"error": ...}.
Json read_csv_baseline(const std::vector<std::filesystem::path>& files, const std::filesystem::path& database,
                       unsigned threads);

}  // namespace corv::bench
