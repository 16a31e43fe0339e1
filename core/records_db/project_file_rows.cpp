// The statements of the ingest on `_project_file`: the next free id, removing a file's rows by path
// or by id, and appending a loaded file's row.

#include <filesystem>
#include <limits>
#include <string>

#include "core/json/value.h"
#include "core/records_db/ingest.h"
#include "core/records_db/shared_state.h"
#include "fcsv/cell_text.h"

namespace corv::records_db {
namespace {

using detail::plain_error;

// The result converts to any `Expected<T>`, so each step here can return it directly, whatever its
// value type; the message reads step, colon, engine text.
std::unexpected<RecordsDbError> failed(std::string_view step, const duckdb::Error& error) {
  return std::unexpected(plain_error(std::string(step) + ": " + error.message));
}

// `text` as valid UTF-8: every byte that does not start a well-formed sequence becomes U+FFFD.
std::string valid_text(std::string_view text) {
  // Well-formed text, the usual case, is copied whole; the byte loop below runs only when
  // something in it is malformed.
  if (json::is_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length to try. A stray continuation byte (0x80 to 0xBF) keeps
    // length 1, fails the check below as a sequence of its own and is replaced.
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    // The bounds test comes first because `substr` would shorten a sequence cut off at the end.
    // Only one byte is skipped on failure, so a valid character right after a bad lead survives:
    // "a" E2 82 becomes "a" and two U+FFFD, while E2 "b" becomes U+FFFD and "b".
    if (lead >= 0x80 && (i + length > text.size() || !json::is_utf8(text.substr(i, length)))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  // A path ending in a separator has an empty file name, so "logs/" is kept whole, while
  // "logs/a.csv" gives "a.csv".
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::string(path) : name;
}

Expected<void> append_optional_text(duckdb::Appender& appender, const std::optional<std::string>& value) {
  // An absent value and one of nothing but white space both end as empty text and are stored as
  // NULL, so a blank serial never looks like a real one. Other text is stored trimmed.
  std::string_view text = value ? fcsv::trim_white_space(*value) : std::string_view();
  auto appended = text.empty() ? appender.append_null() : appender.append_text(text);
  if (!appended) return failed("duckdb append project file", appended.error());
  return {};
}

Expected<void> append_row(duckdb::Appender& appender, std::uint32_t id, const fcsv::ParsedReceiverLog& totals,
                          std::uint64_t record_count, const std::string& path) {
  auto check = [](duckdb::Expected<void> step) -> Expected<void> {
    if (!step) return failed("duckdb append project file", step.error());
    return {};
  };
  // The appender fills columns by position, so these calls must keep the column order of the
  // `_project_file` table. Each step runs only if the one before succeeded, and the first error is
  // what the caller gets.
  Expected<void> row = check(appender.append_uint32(id));
  if (row) row = check(appender.append_text(path));
  if (row) row = check(appender.append_text(file_name_of(path)));
  if (row) row = append_optional_text(appender, totals.summary.receiver_serial);
  if (row) row = append_optional_text(appender, totals.summary.source_uuid);
  if (row) row = check(appender.append_uint64(record_count));
  if (row) row = check(appender.append_uint64(totals.estimated_memory_bytes));
  if (row) row = check(appender.end_row());
  return row;
}

std::string project_file_table() { return quote_identifier(kProjectFileTable); }

}  // namespace

Expected<std::uint32_t> next_project_file_id(duckdb::Connection& connection) {
  // The id is widened to 64 bits before 1 is added, so a largest id of 4294967295 gives 4294967296
  // for the range check below instead of overflowing inside the query. An empty table has no
  // maximum and gives 0.
  auto result = connection.query("SELECT CAST(COALESCE(max(CAST(_project_file_id AS UBIGINT)) + 1, 0) AS UBIGINT) FROM " +
                                 project_file_table());
  if (!result) return failed("duckdb next project file id", result.error());
  auto chunk = result->next_chunk();
  const std::uint64_t next = chunk && chunk->size() == 1 ? chunk->column(0).values<std::uint64_t>()[0] : 0;
  if (next > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(plain_error("duckdb project file id overflow: " + std::to_string(next)));
  }
  return static_cast<std::uint32_t>(next);
}

Expected<std::vector<std::uint32_t>> project_file_ids(duckdb::Connection& connection) {
  // Sorted ascending, so callers get the ids in order however the rows are stored.
  auto result = connection.query("SELECT _project_file_id FROM " + project_file_table() + " ORDER BY 1");
  if (!result) return failed("duckdb project file ids", result.error());
  std::vector<std::uint32_t> ids;
  while (auto chunk = result->next_chunk()) {
    const auto values = chunk->column(0).values<std::uint32_t>();
    ids.insert(ids.end(), values.begin(), values.end());
  }
  return ids;
}

Expected<void> delete_rows_of_path(duckdb::Connection& connection, std::string_view path) {
  auto find = connection.prepare("SELECT _project_file_id FROM " + project_file_table() + " WHERE path = ?");
  if (!find) return failed("duckdb find project file path rows", find.error());
  // The path goes through the same `valid_text` as in `append_project_file_row`; otherwise a path
  // with malformed bytes would never match its stored form, and its old rows would stay.
  if (auto bound = find->bind_text(1, valid_text(path)); !bound) {
    return failed("duckdb query project file path rows", bound.error());
  }
  auto result = find->execute();
  if (!result) return failed("duckdb query project file path rows", result.error());
  // The ids are collected before the first delete, so no table is changed while the result is
  // still being read. No match leaves the list empty and the call succeeds; several rows with the
  // same path are all removed.
  std::vector<std::uint32_t> ids;
  while (auto chunk = result->next_chunk()) {
    const auto values = chunk->column(0).values<std::uint32_t>();
    ids.insert(ids.end(), values.begin(), values.end());
  }
  for (const std::uint32_t id : ids) {
    if (auto deleted = delete_project_file_rows(connection, id); !deleted) return deleted;
  }
  return {};
}

namespace {

Expected<void> delete_id_from(duckdb::Connection& connection, std::string_view table, std::uint32_t id,
                              const std::string& step) {
  // A table name cannot be a statement parameter, so it is quoted into the text, while the id is
  // bound.
  auto statement = connection.prepare("DELETE FROM " + quote_identifier(table) + " WHERE _project_file_id = ?");
  if (!statement) return failed(step, statement.error());
  if (auto bound = statement->bind_uint32(1, id); !bound) return failed(step, bound.error());
  if (auto run = statement->execute(); !run) return failed(step, run.error());
  return {};
}

}  // namespace

Expected<void> delete_project_file_rows(duckdb::Connection& connection, std::uint32_t id) {
  // The record rows go first and the `_project_file` row last. If a delete fails midway, the row
  // that links path and id is still there for `delete_rows_of_path` to find. No transaction is
  // opened here, so making the deletes all-or-nothing is up to the caller.
  for (const RecordTableDescriptor& table : record_table_descriptors()) {
    const std::string step = "duckdb delete " + std::string(table.name) + " project file rows";
    if (auto deleted = delete_id_from(connection, table.name, id, step); !deleted) return deleted;
  }
  return delete_id_from(connection, kProjectFileTable, id, "duckdb delete project file row");
}

Expected<void> append_project_file_row(duckdb::Connection& connection, std::uint32_t id,
                                       const fcsv::ParsedReceiverLog& totals, std::uint64_t record_count,
                                       std::string_view path) {
  auto appender = connection.appender(kProjectFileTable, "main");
  if (!appender) return failed("duckdb project file appender", appender.error());
  if (auto row = append_row(*appender, id, totals, record_count, valid_text(path)); !row) return row;
  // The appender buffers rows, so a failure to write them, such as a broken constraint, may show
  // only on close; its result must be checked like that of the appends.
  if (auto closed = appender->close(); !closed) return failed("duckdb append project file", closed.error());
  return {};
}

}  // namespace corv::records_db
