/*
 * Times one DuckDB bulk load: an `INSERT ... SELECT` over `read_csv` takes all the files at once,
 * then a checkpoint follows. The SQL text is assembled here, with the file list and an explicit
 * column map whose width comes from the first file. Any step that fails ends the run with an
 * `error` entry.
 */
#include "bench/support/read_csv_baseline.h"

#include <algorithm>
#include <fstream>
#include <string>

#include "core/records_db/records_db.h"

namespace corv::bench {

namespace fs = std::filesystem;

namespace {

// The number of comma-separated fields of the first line (logs pad every line to one width).
std::size_t line_width(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  // Commas inside quotes would count too; `a,b,c` gives 2 + 1 = 3.
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

// Makes an SQL string literal by doubling single quotes: `it's` becomes `'it''s'`.
std::string sql_text(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace

// `files` must hold at least one path, because the width is read from the front one. The clock
// starts after the old database is removed, so opening and table creation are timed but the
// removal is not.
Json read_csv_baseline(const std::vector<fs::path>& files, const fs::path& database, unsigned threads) {
  remove_database(database);
  const auto start = Clock::now();
  auto opened = records_db::open_duckdb_connection(database, records_db::AccessMode::read_write);
  if (!opened) return {{"error", opened.error().message}};
  auto& connection = opened->connection;
  if (auto done = connection.execute(records_db::record_table_ddl(*records_db::record_table_descriptor("DET"), true) +
                                     "; SET threads = " + std::to_string(threads));
      !done) {
    return {{"error", done.error().message}};
  }
  std::string list = "[";
  for (const auto& file : files) list += (list.size() > 1 ? ", " : "") + sql_text(file.string());
  list += "]";
  std::string columns = "{";
  const std::size_t width = line_width(files.front());
  for (std::size_t i = 0; i < width; ++i) {
    // Two columns give `{'c0': 'VARCHAR', 'c1': 'VARCHAR'}`.
    columns += (i > 0 ? ", " : "") + sql_text("c" + std::to_string(i)) + ": 'VARCHAR'";
  }
  columns += "}";
  // `TRY_CAST` turns text that does not parse into NULL instead of ending the load. The column
  // positions here must match the order of the DET table's columns, since the insert names none.
  const std::string sql =
      "INSERT INTO \"DET\" SELECT 0, 0, TRY_CAST(c1 AS TIMESTAMP), TRY_CAST(c4 AS REAL), c5, c6, c8, c9 "
      "FROM read_csv(" + list + ", header = false, delim = ',', quote = '\"', escape = '\"', columns = " + columns +
      ", null_padding = true, strict_mode = false, auto_detect = false) WHERE c0 = 'DET'";
  auto result = connection.query(sql);
  if (!result) return {{"error", result.error().message}};
  const auto rows = result->rows_changed();
  // Taken before the checkpoint, so `seconds` is roughly `load_s` plus `checkpoint_s`.
  const double load_s = seconds_since(start);
  const auto checkpoint_start = Clock::now();
  if (auto done = connection.execute("CHECKPOINT"); !done) return {{"error", done.error().message}};
  return {{"seconds", seconds_since(start)},
          {"load_s", load_s},
          {"checkpoint_s", seconds_since(checkpoint_start)},
          {"rows", rows},
          {"det_rows", rows}};
}

}  // namespace corv::bench
