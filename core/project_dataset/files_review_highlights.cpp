// Metadata highlights: the header facts that changed between the accepted evidence of a file and the
// evidence its row shows.

#include <algorithm>
#include <functional>

#include "fcsv/cell_text.h"
#include "core/project_dataset/files_review_internal.h"

namespace corv::project_dataset::review_detail {

namespace {

using files::InspectionResult;
using scan_cache::ProjectFileObservation;

// An absent text becomes JSON null, so a fact that appears or disappears between the two pieces of
// evidence compares as a change, with null on one side.
json::Value text_value(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value number_value(const std::optional<std::uint64_t>& number) {
  return number ? json::Value(*number) : json::Value();
}

// offload_receiver_serial; else the trimmed "Serial Number" of the captured EVENT_OFFLOAD row when
// not empty; else receiver_serial.
json::Value effective_offload_receiver_serial(const InspectionResult& result) {
  if (result.offload_receiver_serial) return *result.offload_receiver_serial;
  if (const auto row = result.fathom_csv.records.find("EVENT_OFFLOAD"); row != result.fathom_csv.records.end()) {
    if (const auto serial = row->second.find("Serial Number"); serial != row->second.end()) {
      // The cell is trimmed before the test, so a serial made only of white space counts as absent
      // and the lookup falls through to receiver_serial.
      const std::string_view trimmed = fcsv::trim_white_space(serial->second);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return text_value(result.receiver_serial);
}

using FactOf = std::function<json::Value(const InspectionResult&)>;

struct ComparedFact {
  std::string_view field;
  FactOf value;
};

// The table is built once, on the first call, and then shared. Each entry pairs the field name
// written in the highlight with the function that reads the fact. The order here does not reach
// the result, because metadata_highlights sorts by field.
const std::vector<ComparedFact>& compared_facts() {
  static const std::vector<ComparedFact> facts = {
      {"source_filename", [](const InspectionResult& r) { return text_value(r.source_filename); }},
      {"source_size_bytes", [](const InspectionResult& r) { return number_value(r.source_size_bytes); }},
      {"receiver_serial", [](const InspectionResult& r) { return text_value(r.receiver_serial); }},
      {"offload_receiver_serial", effective_offload_receiver_serial},
      {"local_timezone", [](const InspectionResult& r) { return text_value(r.local_timezone); }},
      {"init_device_time", [](const InspectionResult& r) { return text_value(r.init_device_time); }},
      {"offload_device_time", [](const InspectionResult& r) { return text_value(r.offload_device_time); }},
      {"offload_memory_remaining_percent",
       [](const InspectionResult& r) { return text_value(r.offload_memory_remaining_percent); }},
      {"offload_battery_remaining_percent",
       [](const InspectionResult& r) { return text_value(r.offload_battery_remaining_percent); }},
  };
  return facts;
}

}  // namespace

std::vector<MetadataHighlight> metadata_highlights(const ProjectFileObservation& previous,
                                                   const ProjectFileObservation& current) {
  std::vector<MetadataHighlight> highlights;
  for (const auto& fact : compared_facts()) {
    // An absent inspection result counts as null in every fact.
    json::Value before = previous.inspection_result ? fact.value(*previous.inspection_result) : json::Value();
    json::Value after = current.inspection_result ? fact.value(*current.inspection_result) : json::Value();
    // Two nulls are equal, so a fact that neither side knows gives no highlight. The values are
    // moved only after the comparison has read them.
    if (before != after) highlights.push_back({std::string(fact.field), std::move(before), std::move(after)});
  }
  // The file size comes from the filesystem evidence and, unlike the header facts, is compared
  // only when both sides have it. Sizes 100 and 120 give a highlight, while 100 against no
  // evidence gives none.
  const auto& before = previous.filesystem_evidence;
  const auto& after = current.filesystem_evidence;
  if (before && after && before->size_bytes != after->size_bytes) {
    highlights.push_back({"size_bytes", before->size_bytes, after->size_bytes});
  }
  // The sort is needed because the table is not alphabetical and size_bytes is appended last,
  // although it belongs before source_filename.
  std::ranges::stable_sort(highlights, {}, &MetadataHighlight::field);
  return highlights;
}

}  // namespace corv::project_dataset::review_detail
