/*
 * Turns the report of a finished set into indented JSON text. report_json() builds one object per
 * file through file_json(), which nests the inspection facts, and then adds the totals, which must
 * already be filled in. The whole document is built in memory before it is printed. The library's
 * default object type sorts its keys, so the output is alphabetical and not in the order written
 * here.
 */
#include <nlohmann/json.hpp>

#include "bench/synth/synth.h"

namespace corv::synth {
namespace {

using nlohmann::json;

// An absent value becomes null, so its key stays in the output and readers can tell unknown from
// zero or empty text.
template <typename T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json inspection_json(const InspectionFacts& facts) {
  return {
      {"source_filename", optional_value(facts.source_filename)},
      {"source_uuid", optional_value(facts.source_uuid)},
      {"source_size_bytes", optional_value(facts.source_size_bytes)},
      {"receiver_model", optional_value(facts.receiver_model)},
      {"receiver_serial", optional_value(facts.receiver_serial)},
      {"firmware_version", optional_value(facts.firmware_version)},
      {"local_timezone", optional_value(facts.local_timezone)},
      {"init_device_time", optional_value(facts.init_device_time)},
      {"offload_device_time", optional_value(facts.offload_device_time)},
      {"offload_external_time", optional_value(facts.offload_external_time)},
      {"offload_ppm_count", optional_value(facts.offload_ppm_count)},
      {"offload_hr_count", optional_value(facts.offload_hr_count)},
      {"offload_memory_remaining_percent", optional_value(facts.offload_memory_remaining_percent)},
      {"offload_battery_remaining_percent", optional_value(facts.offload_battery_remaining_percent)},
  };
}

// Gives only the number of transmitters heard, not their IDs, which are needed earlier to merge
// the set's total.
json file_json(const LogReport& file) {
  return {
      {"path", file.path.string()},
      {"file_name", file.file_name},
      {"bytes", file.bytes},
      {"lines", file.lines},
      {"record_counts", file.record_counts},
      {"declared_record_types", file.declared_record_types},
      {"total_rows", file.total_rows},
      {"loaded_rows", file.loaded_rows},
      {"unique_transmitters", file.transmitter_ids.size()},
      {"self_transmitter_id", file.self_transmitter_id},
      {"self_transmissions", file.self_transmissions},
      {"producer",
       {{"format_version", file.producer.format_version},
        {"fathom_connect", file.producer.fathom_connect},
        {"vdatapi", file.producer.vdatapi}}},
      {"inspection", inspection_json(file.inspection)},
  };
}

}  // namespace

std::string report_json(const SetReport& report) {
  // Starts as an array because a default json value is null, and a report without files should
  // print [].
  json files = json::array();
  for (const auto& file : report.files) files.push_back(file_json(file));
  const json root = {
      {"seed", report.seed},
      {"det_rows_per_file", report.det_rows},
      {"files", std::move(files)},
      {"totals",
       {{"files", report.files.size()},
        {"bytes", report.bytes},
        {"total_rows", report.total_rows},
        {"loaded_rows", report.loaded_rows},
        {"record_type_totals", report.record_type_totals},
        {"unique_transmitters", report.unique_transmitters}}},
  };
  // dump() throws if a string is not valid UTF-8, which includes the file paths.
  return root.dump(2) + "\n";
}

}  // namespace corv::synth
