// Synthetic receiver logs for benchmarks and tests.
//
// Writes logs the way the receivers' offload software exports them: a UTF-8 byte-order mark, the
// "VEMCO DATA LOG" line, a "RECORD TYPE" line, one declaration per record type in name order (also for
// types that get no rows), then time-ordered data rows; every line is padded with empty trailing fields
// to one width. Each log is one receiver's; the receiver model picks which diagnostics it writes.
//
// Everything in a log follows from its `LogParams`: the same parameters give the same bytes on every run and
// machine. Alongside the bytes the generator reports what a correct parser must find in them (rows per
// record type, distinct transmitters, header facts), counted from what was actually written.
//
// Per file with M detection rows (`det_rows`), the proportions are:
//   DET            M rows; about 1 in 40 is a self transmission (the receiver's own transmitter,
//                  detection type ending in "_SELF"), about 1 in 100 a neighbouring receiver's
//                  transmitter (an ordinary detection, counted as a transmitter)
//   DET_SENS       one row per detection of a sensor tag (roughly a quarter of the detections)
//   DIAG           M/8 (VR2AR and VR2Tx receivers);   DIAG_FAST M/24 (VR2AR)
//   DIAG_NEXTRAK   M/8 (NexTrak receivers)
//   TEMP           M/16;   DEPTH M/16 (receivers with a depth sensor);   PING M/32
//   EVENT          M/500 + 4, several with quoted cells holding commas and doubled quotes
//   EVENT_FAULT    M/20000 + 1
//   EVENT_INIT     1 at the start; a second one mid-file in every second log (only the first counts)
//   EVENT_OFFLOAD  1 at the end; an earlier one mid-file in the other logs (the last one counts)
//   CFG_TRANSMITTER 1 or 2, DATA_SOURCE_FILE 1, CLOCK_REF 2 (initialisation and offload)
// Declared without rows: ATTITUDE, CLOCK_SET, DATA_ERROR, DEPTH_STATS, TEMP_STATS, and the
// diagnostics the receiver model does not write. Device times carry 0 to 6 fraction digits. Odd-numbered
// logs end their lines with CR LF, even-numbered ones with LF.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::synth {

struct SynthError {
  std::string code;  // "io_error" or "invalid_options"
  std::string message;
};

// Receives the log's bytes in order, in large pieces. A failure stops the generation and is returned.
using ByteSink = std::function<std::expected<void, SynthError>(std::string_view)>;

// One log of a set. `file_index` (below `file_count`) picks the receiver; receivers of a set detect
// their neighbours' transmitters, so the set's size is part of each log's content.
struct LogParams {
  std::uint64_t seed = 1;
  std::uint64_t file_index = 0;
  std::uint64_t file_count = 1;
  std::uint64_t det_rows = 1000;
};

// The producer fields of the magic line.
struct ProducerFields {
  std::string format_version;
  std::string fathom_connect;
  std::string vdatapi;
};

// The header facts a correct parser reads from the log (first DATA_SOURCE_FILE and EVENT_INIT rows,
// last EVENT_OFFLOAD row), as trimmed texts and numbers.
struct InspectionFacts {
  std::optional<std::string> source_filename;
  std::optional<std::string> source_uuid;
  std::optional<std::uint64_t> source_size_bytes;
  std::optional<std::string> receiver_model;
  std::optional<std::string> receiver_serial;
  std::optional<std::string> firmware_version;
  std::optional<std::string> local_timezone;
  std::optional<std::string> init_device_time;
  std::optional<std::string> offload_device_time;
  std::optional<std::string> offload_external_time;
  std::optional<std::uint64_t> offload_ppm_count;
  std::optional<std::uint64_t> offload_hr_count;
  std::optional<std::string> offload_memory_remaining_percent;
  std::optional<std::string> offload_battery_remaining_percent;
};

struct LogReport {
  std::string file_name;           // "<model>_<serial>.csv"
  std::filesystem::path path;      // where it was written; empty when written to a sink only
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;         // physical lines, magic line included
  // Data rows per record type; only record types with at least one row.
  std::map<std::string, std::uint64_t> record_counts;
  std::vector<std::string> declared_record_types;  // in declaration order
  std::uint64_t total_rows = 0;    // all data rows
  std::uint64_t loaded_rows = 0;   // data rows of the nine record types the records database loads
  std::uint64_t self_transmissions = 0;
  std::string self_transmitter_id;
  // Distinct "Full ID" texts of detections that are not self transmissions, ascending.
  std::vector<std::string> transmitter_ids;
  ProducerFields producer;
  InspectionFacts inspection;
};

struct SetOptions {
  std::filesystem::path out_dir;   // created when missing; existing logs of the same names are replaced
  std::uint64_t files = 1;
  std::uint64_t det_rows = 1000;
  std::uint64_t seed = 1;
  unsigned threads = 0;            // 0: one per hardware thread (never more than files)
};

struct SetReport {
  std::uint64_t seed = 0;
  std::uint64_t det_rows = 0;
  std::vector<LogReport> files;    // in file-index order
  std::map<std::string, std::uint64_t> record_type_totals;  // record types with rows only
  std::uint64_t total_rows = 0;
  std::uint64_t loaded_rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unique_transmitters = 0;  // distinct ids over all files together
};

// The record types the records database loads (the others are read by the parser but not stored).
const std::vector<std::string_view>& loaded_record_types();

// The name the log of `params` is written under: "<receiver model>_<serial>.csv", unique within a set.
std::string log_file_name(const LogParams& params);

// Writes one log to `sink`. The report's `path` stays empty.
std::expected<LogReport, SynthError> write_log(const LogParams& params, const ByteSink& sink);

// Writes one log into `dir` under its `file_name`, replacing a file of that name.
std::expected<LogReport, SynthError> write_log_file(const LogParams& params,
                                                    const std::filesystem::path& dir);

// Writes `files` logs into `out_dir`, in parallel. Fails on the first log that cannot be written.
std::expected<SetReport, SynthError> generate_log_set(const SetOptions& options);

// The set report as JSON (two-space indented, keys in ascending order, ending with a newline).
std::string report_json(const SetReport& report);

}  // namespace corv::synth
