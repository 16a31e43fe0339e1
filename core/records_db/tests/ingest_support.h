#pragma once

// Helpers of the ingest tests: generated log sets with their reports, inputs for a folder of logs,
// small hand-written logs, text batches as the parser hands them over, and reading rows back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/synth/synth.h"
#include "core/records_db/ingest.h"
#include "core/records_db/tests/support.h"
#include "fcsv/record_batch.h"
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

using TextColumns = std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>;

// A batch of text columns; `dictionary` columns are dictionary-encoded over their distinct cells.
inline fcsv::RecordBatch text_batch(const TextColumns& columns, const std::set<std::string>& dictionary = {}) {
  fcsv::RecordBatch batch;
  auto schema = std::make_shared<fcsv::Schema>();
  for (const auto& [name, cells] : columns) {
    batch.num_rows = static_cast<std::int64_t>(cells.size());
    if (dictionary.contains(name)) {
      std::vector<std::string> values;
      std::vector<std::optional<std::int32_t>> keys;
      for (const auto& cell : cells) {
        if (!cell) {
          keys.emplace_back();
          continue;
        }
        auto found = std::find(values.begin(), values.end(), *cell);
        keys.emplace_back(static_cast<std::int32_t>(found - values.begin()));
        if (found == values.end()) values.push_back(*cell);
      }
      const std::vector<std::string_view> views(values.begin(), values.end());
      batch.columns.push_back(fcsv::make_dictionary_array(keys, views));
      schema->fields.push_back({name, fcsv::DataType::Dictionary, true});
    } else {
      std::vector<std::optional<std::string_view>> views;
      for (const auto& cell : cells) views.push_back(cell ? std::optional<std::string_view>(*cell) : std::nullopt);
      batch.columns.push_back(fcsv::make_utf8_array(views));
      schema->fields.push_back({name, fcsv::DataType::Utf8, true});
    }
  }
  batch.schema = std::move(schema);
  return batch;
}

// Record offsets `first`, `first` + 10, ... for `rows` rows.
inline std::vector<std::uint64_t> offsets(std::size_t rows, std::uint64_t first = 100) {
  std::vector<std::uint64_t> result(rows);
  for (std::size_t i = 0; i < rows; ++i) result[i] = first + 10 * i;
  return result;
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
inline std::vector<std::string> text_rows(duckdb::Connection& connection, const std::string& sql) {
  auto result = ok(connection.query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")"));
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

// The same on the handle's main connection.
inline std::vector<std::string> text_rows(const RecordsDb& db, const std::string& sql) {
  auto guard = ok(db.lock_connection("test"));
  return text_rows(guard.connection(), sql);
}

}  // namespace corv::records_db::testing
