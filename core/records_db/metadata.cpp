// The build row, the load and checks of a database's facts, and the project-file receipts.

#include <algorithm>

#include "core/json/text_reader.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/records_db/records_db.h"
#include "core/records_db/shared_state.h"

namespace corv::records_db {
namespace {

using detail::coded_error;
using detail::plain_error;

// These names are already quoted, so the statements below splice them in directly and must not
// quote them again.
const std::string kBuildTable = quote_identifier(kRecordsBuildTable);
const std::string kFileTable = quote_identifier(kProjectFileTable);
const std::string kFileId = quote_identifier(kProjectFileIdColumn);

std::unexpected<RecordsDbError> fail(std::string_view code, std::string_view label, const duckdb::Error& error) {
  return std::unexpected(coded_error(code, std::string(label) + ": " + error.message));
}

// The default code belongs to the structural checks; statements that gather facts pass
// records_metadata_unreadable, so a caller can tell the two kinds of failure apart.
Expected<duckdb::Result> run(duckdb::Connection& connection, const std::string& sql, std::string_view label,
                             std::string_view code = error_code::records_db_open_failed) {
  auto result = connection.query(sql);
  if (!result) return fail(code, label, result.error());
  return std::move(*result);
}

// The first column of the first row, none when there is no row or the value is null.
template <class T>
std::optional<T> first_value(duckdb::Result& result) {
  // Looks at the first chunk only, so it suits statements that give one row. T must match the
  // column's SQL type exactly, since the values are read as raw T: count(*) is a BIGINT and is
  // read as int64, while sums are cast to UBIGINT in the SQL and read as uint64.
  auto chunk = result.next_chunk();
  if (!chunk || chunk->size() == 0) return std::nullopt;
  const auto column = chunk->column(0);
  if (!column.is_valid(0)) return std::nullopt;
  return column.values<T>()[0];
}

// Returns an owned string because the chunk the text is read from ends with this function.
std::optional<std::string> first_text(duckdb::Result& result) {
  auto chunk = result.next_chunk();
  if (!chunk || chunk->size() == 0 || !chunk->column(0).is_valid(0)) return std::nullopt;
  return std::string(chunk->column(0).text(0));
}

// A count is never negative, so the conversion to unsigned keeps its value.
Expected<std::uint64_t> count_rows(duckdb::Connection& connection, const std::string& sql, std::string_view label,
                                   std::string_view code = error_code::records_db_open_failed) {
  auto result = run(connection, sql, label, code);
  if (!result) return std::unexpected(result.error());
  return static_cast<std::uint64_t>(first_value<std::int64_t>(*result).value_or(0));
}

// The statement must give one UBIGINT. DuckDB's sum over integers has a wider type, which is why
// the callers cast it, and a sum over no rows is NULL, which they turn into 0.
Expected<std::uint64_t> sum_ubigint(duckdb::Connection& connection, const std::string& sql, std::string_view label) {
  auto result = run(connection, sql, label, error_code::records_metadata_unreadable);
  if (!result) return std::unexpected(result.error());
  return first_value<std::uint64_t>(*result).value_or(0);
}

// The rows of a one-text-column statement, prepared and run with the given failure labels.
Expected<std::vector<std::string>> text_rows(duckdb::Connection& connection, const std::string& sql,
                                             std::string_view plan_label, std::string_view query_label,
                                             std::string_view code) {
  // Preparing and executing are separate steps so that each can fail under its own label.
  auto prepared = connection.prepare(sql);
  if (!prepared) return fail(code, plan_label, prepared.error());
  auto result = prepared->execute();
  if (!result) return fail(code, query_label, result.error());
  std::vector<std::string> rows;
  while (auto chunk = result->next_chunk()) {
    const auto column = chunk->column(0);
    // No validity check is made per row, so a statement over a nullable column has to filter NULL
    // itself, as the one for the receiver serials does.
    for (idx_t row = 0; row < chunk->size(); ++row) rows.emplace_back(column.text(row));
  }
  return rows;
}

// Whether `path` is a project-relative key already: "/"-separated, no "\", no leading "/", no
// "://", no drive prefix, and no empty, "." or ".." component. This is exactly the set of texts that
// the project path normaliser gives back unchanged.
bool is_key_form(std::string_view path) {
  // Any text with a colon as its second character counts as a drive prefix, so "C:/logs/a.csv" is
  // refused and so is "a:b.csv".
  if (path.empty() || path.find('\\') != std::string_view::npos || path.starts_with('/') ||
      path.find("://") != std::string_view::npos || (path.size() >= 2 && path[1] == ':')) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the length is npos, which takes the rest of the text. "logs/a.csv"
    // gives "logs" and "a.csv" and passes; "logs//a.csv" gives an empty middle component and
    // "logs/" an empty last one, so both are refused.
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// One path out of form fails the whole database. An empty table passes, since all_of is true for
// no elements.
Expected<void> check_canonical_paths(duckdb::Connection& connection) {
  auto paths = text_rows(connection, "SELECT path FROM " + kFileTable, "duckdb project-file paths plan",
                         "duckdb project-file paths query", error_code::records_db_open_failed);
  if (!paths) return std::unexpected(paths.error());
  if (!std::ranges::all_of(*paths, is_key_form)) {
    return std::unexpected(coded_error(error_code::records_provenance_mismatch,
                                       "duckdb project-file provenance has non-canonical paths"));
  }
  return {};
}

// Nothing is put between prefix, table name and suffix, so the prefix must end with a space and
// the suffix begin with one. UNION ALL is needed for the counts: a plain UNION would merge equal
// rows, and a file with 100 rows in each of two tables would then be counted as 100 instead of
// 200.
std::string union_of_record_tables(const std::string& select_prefix, const std::string& suffix) {
  std::string sql;
  for (const auto& descriptor : record_table_descriptors()) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += select_prefix + quote_identifier(descriptor.name) + suffix;
  }
  return sql;
}

// The left join keeps each record row and leaves the file side NULL where no file has its id. A
// record row whose own id is NULL matches nothing either, so it is reported too.
std::string orphan_records_sql() {
  return union_of_record_tables("SELECT records." + kFileId + " FROM ",
                                " records LEFT JOIN " + kFileTable + " project_file ON records." + kFileId +
                                    " = project_file." + kFileId + " WHERE project_file." + kFileId + " IS NULL");
}

// Counts rows per file in each table, adds the tables up, and lists the files whose record_count
// differs. A file with 100 rows in one table and 20 in another needs 120; 119 is a violation. The
// left join and COALESCE keep files without rows in the comparison, with 0 as their expected
// count. The NULL test stands apart because `NULL <> 120` is NULL, not true, and would let the
// file through.
std::string count_mismatch_sql() {
  const std::string materialized =
      "SELECT project_file_id, CAST(sum(record_count) AS UBIGINT) AS record_count FROM (" +
      union_of_record_tables("SELECT " + kFileId + " AS project_file_id, count(*) AS record_count FROM ",
                             " GROUP BY " + kFileId) +
      ") GROUP BY project_file_id";
  return "SELECT project_file." + kFileId + " FROM " + kFileTable + " project_file LEFT JOIN (" + materialized +
         ") materialized ON project_file." + kFileId +
         " = materialized.project_file_id WHERE project_file.record_count IS NULL OR project_file.record_count <> "
         "CAST(COALESCE(materialized.record_count, 0) AS UBIGINT)";
}

// One provenance rule: the rows of `inner` are violations.
struct ProvenanceRule {
  // Used as a subquery inside a count, so it must be a single SELECT without a closing semicolon.
  std::string inner;
  std::string_view label;      // a failing statement: label + ": " + error
  std::string_view violation;  // the message when a violation exists
};

// The rules run in array order and the first violation is the one reported. Ids are proved unique
// before the two rules that join on them, so a mismatch found later is not the effect of a
// repeated id.
Expected<void> check_provenance(duckdb::Connection& connection) {
  const ProvenanceRule rules[] = {
      {"SELECT path FROM " + kFileTable + " GROUP BY path HAVING count(*) > 1", "duckdb duplicate project-file paths",
       "duckdb project-file provenance has duplicate paths"},
      {"SELECT " + kFileId + " FROM " + kFileTable + " GROUP BY " + kFileId + " HAVING count(*) > 1",
       "duckdb duplicate project-file ids", "duckdb project-file provenance has duplicate project-file ids"},
      {orphan_records_sql(), "duckdb record rows without project-file provenance",
       "duckdb record rows reference unknown project-file ids"},
      {count_mismatch_sql(), "duckdb project-file record count mismatches",
       "duckdb project-file record counts do not match materialized typed rows"},
  };
  for (const auto& rule : rules) {
    auto count = count_rows(connection, "SELECT count(*) FROM (" + rule.inner + ")", rule.label);
    if (!count) return std::unexpected(count.error());
    if (*count > 0) {
      return std::unexpected(coded_error(error_code::records_provenance_mismatch, std::string(rule.violation)));
    }
  }
  return {};
}

// Counts the rows before reading the id, since first_text would take the first of several without
// noticing the others. No row and more than one row give different error codes but the same
// message form. A null id is returned as empty text.
Expected<std::string> read_build_id(duckdb::Connection& connection) {
  auto rows = count_rows(connection, "SELECT count(*) FROM " + kBuildTable, "duckdb records build row count");
  if (!rows) return std::unexpected(rows.error());
  if (*rows != 1) {
    return std::unexpected(
        coded_error(*rows == 0 ? error_code::records_build_id_missing : error_code::records_build_id_duplicate,
                    "duckdb records build metadata must contain exactly one row; found " + std::to_string(*rows)));
  }
  auto result = run(connection, "SELECT records_build_id FROM " + kBuildTable, "duckdb records build id");
  if (!result) return std::unexpected(result.error());
  return first_text(*result).value_or("");
}

// Scans the record tables themselves, independent of what the file rows claim. The first table
// that can't be counted ends the sum with an error naming that table.
Expected<std::uint64_t> typed_row_total(duckdb::Connection& connection) {
  std::uint64_t total = 0;
  for (const auto& descriptor : record_table_descriptors()) {
    auto rows = count_rows(connection, "SELECT count(*) FROM " + quote_identifier(descriptor.name),
                           "duckdb count " + std::string(descriptor.name) + " rows",
                           error_code::records_metadata_unreadable);
    if (!rows) return std::unexpected(rows.error());
    total += *rows;
  }
  return total;
}

// Both bounds are in microseconds since the epoch and come from one statement, so they describe
// the same rows. An aggregate without rows still returns one row, holding NULLs; the validity
// tests then leave both bounds at their defaults.
Expected<TimeExtent> read_time_extent(duckdb::Connection& connection) {
  const std::string time = quote_identifier(kDeviceTimeColumn);
  auto result = run(connection,
                    "SELECT min(epoch_us(" + time + ")), max(epoch_us(" + time + ")) FROM " +
                        quote_identifier(kDetTable) + " WHERE " + time + " IS NOT NULL",
                    "duckdb dataset extent");
  if (!result) return std::unexpected(result.error());
  TimeExtent extent;
  if (auto chunk = result->next_chunk(); chunk && chunk->size() > 0) {
    const auto min = chunk->column(0);
    const auto max = chunk->column(1);
    if (min.is_valid(0)) extent.min_micros = min.values<std::int64_t>()[0];
    if (max.is_valid(0)) extent.max_micros = max.values<std::int64_t>()[0];
  }
  return extent;
}

// Loads the facts that follow the provenance checks (steps after the checks, in order).
Expected<void> load_facts(duckdb::Connection& connection, RecordsDbMetadata& metadata) {
  // Each step returns at its first failure and may leave `metadata` partly filled. That does no
  // harm in load_metadata, which returns the error and drops the object.
  auto memory = sum_ubigint(connection,
                            "SELECT CAST(COALESCE(sum(estimated_memory_bytes), 0) AS UBIGINT) FROM " + kFileTable,
                            "duckdb sum file footprint");
  if (!memory) return std::unexpected(memory.error());
  metadata.estimated_memory_bytes = *memory;
  auto det_rows = count_rows(connection, "SELECT count(*) FROM " + quote_identifier(kDetTable), "duckdb DET count",
                             error_code::records_metadata_unreadable);
  if (!det_rows) return std::unexpected(det_rows.error());
  metadata.has_det_records = *det_rows > 0;
  auto extent = read_time_extent(connection);
  if (!extent) return std::unexpected(extent.error());
  metadata.time_extent = *extent;
  // trim is used only to leave out blank serials; the text itself is returned as stored. "A1" and
  // " A1" would therefore be two entries. The ordering makes the list the same on each load of the
  // same data.
  auto serials = text_rows(connection,
                           "SELECT DISTINCT receiver_serial FROM " + kFileTable +
                               " WHERE receiver_serial IS NOT NULL AND trim(receiver_serial) <> '' ORDER BY "
                               "receiver_serial",
                           "duckdb known serials plan", "duckdb known serials query",
                           error_code::records_metadata_unreadable);
  if (!serials) return std::unexpected(serials.error());
  metadata.known_receiver_serials = std::move(*serials);
  return {};
}

void append_identity(std::string& out, std::string_view key, std::string_view value) {
  json::append_string(out, key);
  out += ':';
  json::append_string(out, value);
}

}  // namespace

BuildIdentity initial_parser_identity() { return {"corvantiline-fcsv", "unknown"}; }

BuildIdentity initial_ingestion_engine_identity() { return {"corvantiline-duckdb-ingester", "unknown"}; }

// Checks both texts before writing anything, so no partial JSON is returned. The key order is
// fixed and no spaces are added: the initial parser identity becomes
// {"type":"corvantiline-fcsv","version":"unknown"}, and equal identities give equal text.
std::expected<std::string, std::string> identity_json(const BuildIdentity& identity) {
  if (!json::is_utf8(identity.type) || !json::is_utf8(identity.version)) {
    return std::unexpected("identity text is not valid UTF-8");
  }
  std::string out = "{";
  append_identity(out, "type", identity.type);
  out += ',';
  append_identity(out, "version", identity.version);
  out += '}';
  return out;
}

// Replaces the build row by deleting and inserting, which keeps the table at the single row that
// read_build_id demands. Both identities are serialised before the delete, so one with invalid
// text fails while the old row is still there. No transaction is opened here; the delete and the
// insert belong to whatever transaction the caller has running. The cached facts are not touched,
// so load_metadata has to run afterwards for them to show the new id.
Expected<void> write_build_row(duckdb::Connection& connection, std::string_view records_build_id,
                               std::string_view built_at, const BuildIdentity& parser_identity,
                               const BuildIdentity& ingestion_engine_identity) {
  auto parser = identity_json(parser_identity);
  if (!parser) return std::unexpected(plain_error("serialize parser records build identity: " + parser.error()));
  auto engine = identity_json(ingestion_engine_identity);
  if (!engine) {
    return std::unexpected(plain_error("serialize ingestion engine records build identity: " + engine.error()));
  }
  if (auto cleared = connection.execute("DELETE FROM " + kBuildTable); !cleared) {
    return fail(error_code::records_db_open_failed, "duckdb clear records build metadata", cleared.error());
  }
  constexpr std::string_view kWriteLabel = "duckdb write records build metadata";
  auto insert = connection.prepare(
      "INSERT INTO " + kBuildTable +
      " (records_build_id, built_at, parser_identity, ingestion_engine_identity) VALUES (?, ?, ?, ?)");
  if (!insert) return fail(error_code::records_db_open_failed, kWriteLabel, insert.error());
  const std::string_view values[] = {records_build_id, built_at, *parser, *engine};
  // Parameters are numbered from 1, hence `i + 1`, and the order of `values` must follow the
  // column list of the INSERT. The views point into `parser` and `engine`, which live until after
  // the execute.
  for (idx_t i = 0; i < std::size(values); ++i) {
    if (auto bound = insert->bind_text(i + 1, values[i]); !bound) {
      return fail(error_code::records_db_open_failed, kWriteLabel, bound.error());
    }
  }
  if (auto inserted = insert->execute(); !inserted) {
    return fail(error_code::records_db_open_failed, kWriteLabel, inserted.error());
  }
  return {};
}

// Reads the build id first, so a database without a proper build row fails with that error before
// its larger tables are scanned. The checks come before the remaining facts, so those are gathered
// only from data whose paths, ids and counts agree. Nothing is stored here: on success the caller
// gets a complete object, on failure only the error.
Expected<RecordsDbMetadata> load_metadata(duckdb::Connection& connection) {
  RecordsDbMetadata metadata;
  auto build_id = read_build_id(connection);
  if (!build_id) return std::unexpected(build_id.error());
  metadata.records_build_id = std::move(*build_id);
  auto file_sum = sum_ubigint(connection, "SELECT CAST(COALESCE(sum(record_count), 0) AS UBIGINT) FROM " + kFileTable,
                              "duckdb sum file record counts");
  if (!file_sum) return std::unexpected(file_sum.error());
  auto typed_total = typed_row_total(connection);
  if (!typed_total) return std::unexpected(typed_total.error());
  // Takes the sum claimed by the file rows unless it is 0, and then the counted rows. Files with
  // 120 and 80 records give 200. Once the checks below pass the two totals agree, because each
  // file's count matches its rows and no record row lacks a file.
  metadata.record_count = *file_sum != 0 ? *file_sum : *typed_total;
  if (auto canonical = check_canonical_paths(connection); !canonical) return std::unexpected(canonical.error());
  if (auto provenance = check_provenance(connection); !provenance) return std::unexpected(provenance.error());
  if (auto facts = load_facts(connection, metadata); !facts) return std::unexpected(facts.error());
  return metadata;
}

// Sorted by path, so two databases with the same files give their receipts in the same order and
// the lists can be compared element by element.
Expected<std::vector<RecordsProjectFileReceipt>> read_project_file_receipts(duckdb::Connection& connection) {
  auto prepared = connection.prepare("SELECT path, CAST(record_count AS UBIGINT) FROM " + kFileTable + " ORDER BY path");
  if (!prepared) return fail(error_code::records_db_open_failed, "duckdb project-file receipts plan", prepared.error());
  auto result = prepared->execute();
  if (!result) return fail(error_code::records_db_open_failed, "duckdb project-file receipts query", result.error());
  std::vector<RecordsProjectFileReceipt> receipts;
  while (auto chunk = result->next_chunk()) {
    const auto paths = chunk->column(0);
    const auto counts = chunk->column(1);
    const auto count_values = counts.values<std::uint64_t>();
    for (idx_t row = 0; row < chunk->size(); ++row) {
      // The value slot of a NULL row holds no usable number, so validity is tested before
      // `count_values` is read. One NULL fails the whole call rather than passing as a count of 0.
      if (!counts.is_valid(row)) {
        return std::unexpected(plain_error("duckdb project-file receipt: record_count of " +
                                           std::string(paths.text(row)) + " is null"));
      }
      receipts.push_back({std::string(paths.text(row)), count_values[row]});
    }
  }
  return receipts;
}

std::string debug_form(std::span<const RecordsProjectFileReceipt> receipts) {
  std::string out = "[";
  for (const auto& receipt : receipts) {
    // A length above 1 means that something follows the opening bracket, so the separator goes
    // before each receipt but the first. No receipts give "[]".
    if (out.size() > 1) out += ", ";
    out += "RecordsProjectFileReceipt { path: ";
    out += json::detail::debug_quote(receipt.path);
    out += ", record_count: ";
    out += std::to_string(receipt.record_count);
    out += " }";
  }
  out += ']';
  return out;
}

}  // namespace corv::records_db
