#pragma once

// Helpers of the ingest tests: generated log sets with their reports, inputs for a folder of logs,
// small hand-written logs, and reading rows back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/synth/synth.h"
#include "core/records_db/ingest.h"
#include "core/records_db/tests/support.h"
#include "tests/support/test_support.h"

namespace corv::records_db::testing {

using corv::testing::ScratchDir;

// Writes a generated set into `dir` and answers its report.
inline synth::SetReport generate(const std::filesystem::path& dir, std::uint64_t files, std::uint64_t det_rows,
                                 std::uint64_t seed = 7) {
  auto report = synth::generate_log_set({dir, files, det_rows, seed, 2});
  if (!report) throw Failure(report.error().message);
  return std::move(*report);
}

// One input per generated file, under the project path "logs/<file name>".
inline std::vector<IngestInput> inputs_for(const synth::SetReport& report) {
  std::vector<IngestInput> inputs;
  for (const auto& file : report.files) inputs.push_back({"logs/" + file.file_name, file.path, std::nullopt});
  return inputs;
}

// A small receiver log with the given data lines (each without its line ending) after a header
// that declares DET, EVENT_FAULT and TEMP.
inline std::string small_log(const std::vector<std::string>& lines) {
  std::string text =
      "\xEF\xBB\xBFVEMCO DATA LOG,2.0.0,fc-1,vd-1\n"
      "RECORD TYPE,FIELD,FIELD,FIELD,FIELD,FIELD,FIELD\n"
      "DET_DESC,Device Time (UTC),Time Correction (s),Model,Serial Number,Detection Type,Full ID\n"
      "EVENT_FAULT_DESC,Device Time (UTC),Fault Importance,Fault Code,Fault Description\n"
      "TEMP_DESC,Device Time (UTC),Ambient (deg C)\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Rows of `table` per project-file id.
inline std::map<std::uint32_t, std::int64_t> rows_per_file(const RecordsDb& db, std::string_view table) {
  auto guard = ok(db.lock_connection("test"));
  auto result = ok(guard.connection().query("SELECT _project_file_id, count(*)::BIGINT FROM " +
                                            quote_identifier(table) + " GROUP BY 1"));
  std::map<std::uint32_t, std::int64_t> rows;
  while (auto chunk = result.next_chunk()) {
    for (idx_t i = 0; i < chunk->size(); ++i) {
      rows[chunk->column(0).values<std::uint32_t>()[i]] = chunk->column(1).values<std::int64_t>()[i];
    }
  }
  return rows;
}

// Every row of a query, its cells as text ("NULL" for null) joined by "|".
inline std::vector<std::string> text_rows(const RecordsDb& db, const std::string& sql) {
  auto guard = ok(db.lock_connection("test"));
  auto result = ok(guard.connection().query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")"));
  std::vector<std::string> rows;
  while (auto chunk = result.next_chunk()) {
    for (idx_t i = 0; i < chunk->size(); ++i) {
      std::string row;
      for (idx_t c = 0; c < chunk->column_count(); ++c) {
        const auto column = chunk->column(c);
        if (c > 0) row += "|";
        row += column.is_valid(i) ? std::string(column.text(i)) : "NULL";
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace corv::records_db::testing
