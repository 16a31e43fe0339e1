#pragma once

// Small hand-written records for the device-search tests: project files, detections (self
// transmissions, overlapping files, a "#" receiver, rows the search leaves out) and configuration
// rows naming transmitters in each of their columns, with the hourly roll-up built over them.

#include <string>
#include <vector>

#include "core/records_db/tests/ingest_support.h"

namespace corv::metadata_log_devices::testing {

using records_db::testing::ok;

inline void exec(const records_db::RecordsDb& db, const std::vector<std::string>& statements) {
  auto guard = ok(db.lock_connection("test"));
  for (const auto& sql : statements) ok(guard.connection().execute(sql));
}

inline std::string det(const std::string& time, const std::string& serial, const std::string& full_id, const std::string& type,
                int file = 1) {
  return "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Serial Number\", "
         "\"Full ID\", \"Detection Type\") VALUES (" + std::to_string(file) + ", 0, " + time + ", " + serial + ", " +
         full_id + ", " + type + ")";
}

inline std::string cfg(const std::string& receiver_serial_number, const std::string& receiver_serial, const std::string& serial,
                const std::string& full_id, const std::string& transmitter_full_id, const std::string& full_transmitter_id) {
  return "INSERT INTO \"CFG_TRANSMITTER\" (_project_file_id, _file_record_offset, \"Receiver Serial Number\", "
         "\"Receiver Serial\", \"Serial Number\", \"Full ID\", \"Transmitter Full ID\", \"Full Transmitter ID\") VALUES "
         "(1, 0, " + receiver_serial_number + ", " + receiver_serial + ", " + serial + ", " + full_id + ", " +
         transmitter_full_id + ", " + full_transmitter_id + ")";
}

inline records_db::RecordsDb small_logs() {
  auto db = ok(records_db::open_in_memory());
  exec(db, {
               "INSERT INTO _project_file VALUES (1, 'a.csv', 'a.csv', ' R0 ', NULL, 0, 0), "
               "(2, 'b.csv', 'b.csv', 'R1', NULL, 0, 0), (3, 'c.csv', 'c.csv', '  ', NULL, 0, 0)",
               // R1 hears its own T1 twice; one copy sits in two overlapping files.
               det("'2024-01-01 10:00:00'", "'R1'", "'T1'", "'PPM_SELF'", 1),
               det("'2024-01-01 10:00:00'", "'R1'", "'T1'", "'PPM_SELF'", 2),
               det("'2024-01-01 11:00:00'", "' R1'", "'T1 '", "'PPM_SELF'", 2),
               // X1 heard by R1 (a missing type is external), R2 and "#R9"; once in two files.
               det("'2024-01-01 10:05:00'", "'R1'", "'X1'", "NULL", 1),
               det("'2024-01-01 10:05:00'", "'R1'", "'X1'", "NULL", 2),
               det("'2024-01-01 10:06:00'", "'R2'", "'X1'", "'PPM'"),
               det("'2024-01-01 10:07:00'", "'#R9'", "'X1'", "'PPM'"),
               det("'2024-01-02 10:07:00'", "'#R9'", "'X2'", "'PPM'"),
               det("'2024-01-02 10:08:00'", "'R2'", "'T2'", "'HR_SELF'"),
               det("'2024-01-02 10:09:00'", "'R2'", "'T2'", "'_self'"),  // case as written: external
               // Left out: blank serial, blank id, missing time.
               det("'2024-01-02 10:10:00'", "'  '", "'X3'", "'PPM'"),
               det("'2024-01-02 10:10:00'", "'R2'", "' '", "'PPM'"),
               det("NULL", "'R2'", "'X4'", "'PPM'"),
               // Configuration: each transmitter column once, one row naming T4 twice, blanks adding nothing.
               cfg("'R3'", "NULL", "NULL", "'T3'", "NULL", "NULL"),
               cfg("' '", "'R1'", "NULL", "NULL", "'T1'", "NULL"),
               cfg("NULL", "NULL", "'R4'", "NULL", "NULL", "'T4'"),
               cfg("NULL", "NULL", "'R4'", "'T4'", "'T4'", "NULL"),
               cfg("' '", "NULL", "' '", "'T5'", "NULL", "NULL"),
               cfg("'R5'", "NULL", "NULL", "' '", "NULL", "NULL"),
               // T3 is claimed by R3 and R4 alike.
               cfg("'R4'", "NULL", "NULL", "NULL", "'T3'", "NULL"),
               // Y5 heard five times by R3, W1 and V3 once each.
               det("'2024-01-03 10:00:00'", "'R3'", "'Y5'", "'PPM'"),
               det("'2024-01-03 10:01:00'", "'R3'", "'Y5'", "'PPM'"),
               det("'2024-01-03 10:02:00'", "'R3'", "'Y5'", "'PPM'"),
               det("'2024-01-03 10:03:00'", "'R3'", "'Y5'", "'PPM'"),
               det("'2024-01-03 11:04:00'", "'R3'", "'Y5'", "'PPM'"),
               det("'2024-01-03 10:05:00'", "'R2'", "'W1'", "'PPM'"),
               det("'2024-01-03 10:06:00'", "'R1'", "'V3'", "'PPM'"),
           });
  ok(records_db::rebuild_det_rollups(ok(db.lock_connection("rebuild DET rollups")).connection()));
  return db;
}

// The test's own reading of the records: one row per distinct detection (r, t, x, s) ...
inline const std::string kDistinctDetections =
    "SELECT DISTINCT trim(\"Serial Number\") r, \"Device Time (UTC)\" t, trim(\"Full ID\") x, "
    "coalesce(ends_with(\"Detection Type\", '_SELF'), false) s FROM \"DET\" WHERE trim(\"Serial Number\") <> '' AND "
    "\"Device Time (UTC)\" IS NOT NULL AND trim(\"Full ID\") <> ''";

// ... and one row per configured transmitter cell (r, x), the receiver possibly null.
inline const std::string kConfiguredTransmitters =
    "SELECT coalesce(nullif(trim(\"Receiver Serial Number\"), ''), nullif(trim(\"Receiver Serial\"), ''), "
    "nullif(trim(\"Serial Number\"), '')) r, trim(unnest([\"Full ID\", \"Transmitter Full ID\", \"Full Transmitter ID\"])) x "
    "FROM \"CFG_TRANSMITTER\"";

// The cells of a text row, split at `bar`.
inline std::vector<std::string> split(const std::string& row, char bar = '|') {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = row.find(bar, start)) != std::string::npos; start = at + 1) parts.push_back(row.substr(start, at - start));
  parts.push_back(row.substr(start));
  return parts;
}

}  // namespace corv::metadata_log_devices::testing
