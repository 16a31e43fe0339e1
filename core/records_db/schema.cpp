// The records database's tables: record type descriptors and the DDL of all thirteen tables.

#include <array>

#include "core/records_db/records_db.h"
#include "core/records_db/shared_state.h"

namespace corv::records_db {
namespace {

using enum ColumnType;

// Order here is the order of the table columns: record_table_ddl writes them after two leading
// columns, and build_chunk fills chunk column c + 2 from entry c. Names are also looked up in the
// batch schema during ingestion, so a changed spelling makes the column load as nulls, not fail.
constexpr RecordColumn kDet[] = {
    {"Device Time (UTC)", timestamp}, {"Time Correction (s)", real}, {"Model", text},
    {"Serial Number", text},          {"Detection Type", text},      {"Full ID", text},
};
constexpr RecordColumn kCfgTransmitter[] = {
    {"Device Time (UTC)", timestamp}, {"Time Correction (s)", real},    {"Model", text},
    {"Serial Number", text},          {"Receiver Serial Number", text}, {"Receiver Serial", text},
    {"Full ID", text},                {"Transmitter Full ID", text},    {"Full Transmitter ID", text},
};
constexpr RecordColumn kEvent[] = {
    {"Device Time (UTC)", timestamp}, {"Time Correction (s)", real}, {"Model", text}, {"Serial Number", text},
    {"Type", text},                   {"Subtype", text},             {"Description", text}, {"Values", text},
};
constexpr RecordColumn kEventFault[] = {
    {"Device Time (UTC)", timestamp}, {"Time Correction (s)", real}, {"Model", text},
    {"Serial Number", text},          {"Fault Importance", text},    {"Fault Code", text},
    {"Fault Description", text},
};
constexpr RecordColumn kEventInit[] = {
    {"Device Time (UTC)", timestamp}, {"Prior Device Time (UTC)", timestamp}, {"Time Correction (s)", real},
    {"Model", text},                  {"Serial Number", text},                {"External Time Zone", text},
    {"Firmware Version", text},
};
constexpr RecordColumn kEventOffload[] = {
    {"Device Time (UTC)", timestamp},
    {"External Time (UTC)", timestamp},
    {"Time Correction (s)", real},
    {"Model", text},
    {"Serial Number", text},
    {"PPM Total Accepted Detections", uinteger},
    {"HR Total Accepted Detections", uinteger},
    {"Memory Remaining (%)", real},
    {"Battery Remaining (%)", real},
};
constexpr RecordColumn kDiag[] = {
    {"Device Time (UTC)", timestamp},
    {"Time Correction (s)", real},
    {"Model", text},
    {"Serial Number", text},
    {"Ambient Temperature (deg C)", real},
    {"Noise Mean (mV)", real},
    {"Noise (mV)", real},
    {"Tilt (deg)", real},
    {"Depth (m)", real},
    {"PPM Pings", uinteger},
    {"PPM Detections", uinteger},
};
constexpr RecordColumn kDiagFast[] = {
    {"Device Time (UTC)", timestamp}, {"Time Correction (s)", real}, {"Model", text},
    {"Serial Number", text},          {"Ambient Temperature (deg C)", real}, {"Noise Mean (mV)", real},
    {"Noise (mV)", real},             {"Tilt (deg)", real},          {"Depth (m)", real},
};
constexpr RecordColumn kDiagNextrak[] = {
    {"Device Time (UTC)", timestamp}, {"Time Correction (s)", real}, {"Model", text},
    {"Serial Number", text},          {"Ambient Temperature (deg C)", real}, {"Noise (dB)", real},
    {"Tilt (deg)", real},             {"Depth (m)", real},           {"Pings", uinteger},
    {"Detections", uinteger},
};

// Each name serves both as the record type to look up and as the SQL table name. A new table needs
// the array size raised along with it.
constexpr std::array<RecordTableDescriptor, 9> kDescriptors = {{
    {"DET", kDet},
    {"CFG_TRANSMITTER", kCfgTransmitter},
    {"EVENT", kEvent},
    {"EVENT_FAULT", kEventFault},
    {"EVENT_INIT", kEventInit},
    {"EVENT_OFFLOAD", kEventOffload},
    {"DIAG", kDiag},
    {"DIAG_FAST", kDiagFast},
    {"DIAG_NEXTRAK", kDiagNextrak},
}};

// Only the table name is quoted here. `columns` is spliced in as it stands, so callers must quote
// any column name that is not a plain identifier.
std::string table_ddl(std::string_view table, std::string_view columns, bool replace) {
  const std::string quoted = quote_identifier(table);
  std::string sql;
  // The replace form puts two statements in one string and discards the old table with its rows.
  // The other form leaves an existing table untouched, even when its columns differ from
  // `columns`.
  if (replace) sql = "DROP TABLE IF EXISTS " + quoted + "; CREATE TABLE ";
  else sql = "CREATE TABLE IF NOT EXISTS ";
  sql += quoted;
  sql += " (";
  sql += columns;
  sql += ')';
  return sql;
}

// The two rollups differ only in table name and in the name of the start column, which goes in
// unquoted and so must be a plain identifier.
std::string rollup_ddl(std::string_view table, std::string_view start_column, bool replace) {
  const std::string columns = "receiver_serial TEXT NOT NULL, " + std::string(start_column) +
                              " BIGINT NOT NULL, transmitter_full_id TEXT NOT NULL, "
                              "is_self_transmission BOOLEAN NOT NULL, detection_count UBIGINT NOT NULL";
  return table_ddl(table, columns, replace);
}

// Whatever the engine reports, the error carries the database-open code from plain_error;
// `failure` is the part of the message that tells which table was being made.
Expected<void> run_ddl(duckdb::Connection& connection, const std::string& sql, std::string_view failure) {
  if (auto done = connection.execute(sql); !done) {
    return std::unexpected(detail::plain_error(std::string(failure) + ": " + done.error().message));
  }
  return {};
}

}  // namespace

// Must agree with engine_type in the batch code, which picks the chunk types appended to these
// columns: REAL there is FLOAT, TEXT is VARCHAR.
std::string_view sql_type(ColumnType type) {
  switch (type) {
    case text: return "TEXT";
    case timestamp: return "TIMESTAMP";
    case real: return "REAL";
    case uinteger: return "UINTEGER";
    case ubigint: return "UBIGINT";
  }
  // Reached only for a value outside the enumerators. Having no default in the switch lets
  // compilers warn when an enumerator is added but not handled.
  return "TEXT";
}

std::span<const RecordTableDescriptor> record_table_descriptors() { return kDescriptors; }

// The match is exact, including case. The pointer refers to a static array, so prepared batches
// can keep it for as long as they like; null means the type has no table.
const RecordTableDescriptor* record_table_descriptor(std::string_view record_type) {
  for (const auto& descriptor : kDescriptors) {
    if (descriptor.name == record_type) return &descriptor;
  }
  return nullptr;
}

std::string quote_identifier(std::string_view identifier) { return duckdb::quote_identifier(identifier); }

// A count of 3 gives "?, ?, ?", and 0 gives an empty string.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
  return text;
}

// `text_expression` is SQL, not a value, and is inserted unquoted. Each alternative is anchored,
// so inner white space stays. Without the 'g' option only the first match would go, leaving
// trailing space on text that also had leading space. Blank text becomes an empty string, while
// NULL stays NULL.
std::string white_space_trim_sql(std::string_view text_expression) {
  // Covers tab to carriage return, U+0085 and the Unicode separators. The raw string passes the
  // backslashes on to the regular expression engine.
  static constexpr std::string_view kClass = R"([\x{09}-\x{0D}\x{85}\p{Z}])";
  return "regexp_replace(" + std::string(text_expression) + ", '^" + std::string(kClass) + "+|" +
         std::string(kClass) + "+$', '', 'g')";
}

namespace {
// The alias is not quoted, only the column is. An empty alias leaves out the dot as well, for
// queries that read a single table.
std::string trimmed_det_column(std::string_view alias, std::string_view column) {
  return white_space_trim_sql((alias.empty() ? std::string() : std::string(alias) + ".") + quote_identifier(column));
}
}  // namespace

std::string det_receiver_serial_sql(std::string_view alias) { return trimmed_det_column(alias, "Serial Number"); }
std::string det_transmitter_id_sql(std::string_view alias) { return trimmed_det_column(alias, "Full ID"); }

// The two leading columns are NOT NULL because ingestion fills them for each row. The record
// columns stay nullable, since a blank or unreadable cell is stored as null.
std::string record_table_ddl(const RecordTableDescriptor& descriptor, bool replace) {
  std::string columns = std::string(kProjectFileIdColumn) + " UINTEGER NOT NULL, " +
                        std::string(kFileRecordOffsetColumn) + " UBIGINT NOT NULL";
  for (const auto& column : descriptor.columns) {
    columns += ", ";
    // Quoting is required: the names hold spaces, parentheses and percent signs.
    columns += quote_identifier(column.name);
    columns += ' ';
    columns += sql_type(column.type);
  }
  return table_ddl(descriptor.name, columns, replace);
}

std::string records_build_ddl(bool replace) {
  return table_ddl(kRecordsBuildTable,
                   "records_build_id TEXT NOT NULL, built_at TEXT NOT NULL, parser_identity TEXT NOT NULL, "
                   "ingestion_engine_identity TEXT NOT NULL",
                   replace);
}

// The first three columns are required; the remaining four accept null.
std::string project_file_ddl(bool replace) {
  return table_ddl(kProjectFileTable,
                   "_project_file_id UINTEGER NOT NULL, path TEXT NOT NULL, file_name TEXT NOT NULL, "
                   "receiver_serial TEXT, source_uuid TEXT, record_count UBIGINT, estimated_memory_bytes UBIGINT",
                   replace);
}

std::string det_hour_rollup_ddl(bool replace) { return rollup_ddl(kDetHourRollupTable, "hour_start_micros", replace); }

std::string det_day_rollup_ddl(bool replace) { return rollup_ddl(kDetDayRollupTable, "day_start_micros", replace); }

// Passes replace = true throughout, so running it on a filled database drops the rows of all these
// tables. It stops at the first failure and opens no transaction itself, so undoing the tables
// already made is up to the caller.
Expected<void> create_schema(duckdb::Connection& connection) {
  if (auto done = run_ddl(connection, records_build_ddl(true), "duckdb create records build table"); !done) {
    return done;
  }
  if (auto done = run_ddl(connection, project_file_ddl(true), "duckdb create project file table"); !done) {
    return done;
  }
  for (const auto& descriptor : kDescriptors) {
    const std::string failure = "duckdb create " + std::string(descriptor.name);
    if (auto done = run_ddl(connection, record_table_ddl(descriptor, true), failure); !done) return done;
  }
  if (auto done = run_ddl(connection, det_hour_rollup_ddl(true), "duckdb create DET hourly rollup"); !done) {
    return done;
  }
  return run_ddl(connection, det_day_rollup_ddl(true), "duckdb create DET daily rollup");
}

}  // namespace corv::records_db
