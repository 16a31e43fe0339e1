/*
 * Renders the progress events of two long jobs as compact JSON text. Each `serialize` overload
 * derives the phase text and the unit from the event's phase, lets `append_head` write the six
 * leading keys and leave the object open, then appends the remaining keys and the closing brace.
 * The keys are written by hand, so their order in the output is exactly the order of the append
 * statements. The functions share no state, and each call builds its own string.
 */
#include "core/project_dataset/progress.h"

#include <algorithm>
#include <limits>

#include "core/json/write.h"

namespace corv::project_dataset {

std::string_view unit_text(ProgressUnit unit) {
  switch (unit) {
    case ProgressUnit::files: return "files";
    case ProgressUnit::paths: return "paths";
    case ProgressUnit::none: return "none";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new unit is left out.
  return "none";
}

std::string_view phase_text(FilesRescanPhase phase) {
  switch (phase) {
    case FilesRescanPhase::discovering_files: return "discovering_files";
    case FilesRescanPhase::inspecting_files: return "inspecting_files";
    case FilesRescanPhase::publishing_scan_cache: return "publishing_scan_cache";
    case FilesRescanPhase::complete: return "complete";
  }
  return "complete";
}

ProgressUnit unit_of(FilesRescanPhase phase) {
  switch (phase) {
    case FilesRescanPhase::discovering_files: return ProgressUnit::paths;
    case FilesRescanPhase::inspecting_files: return ProgressUnit::files;
    // A phase added later lands here and counts as uncounted until it gets its own case.
    default: return ProgressUnit::none;
  }
}

std::string_view phase_text(ProjectSyncApplyPhase phase) {
  using P = ProjectSyncApplyPhase;
  switch (phase) {
    case P::validating_review: return "validating_review";
    case P::checking_files: return "checking_files";
    case P::preparing_dataset: return "preparing_dataset";
    // Two enumerators give one text, so a phase cannot be recovered from its text.
    case P::checking_ingest_files: return "checking_files";
    case P::ingesting_records: return "ingesting_records";
    case P::finalizing_records: return "finalizing_records";
    case P::building_aggregates: return "building_aggregates";
    case P::publishing_dataset: return "publishing_dataset";
    case P::opening_dataset: return "opening_dataset";
    case P::writing_dataset: return "writing_dataset";
    case P::complete: return "complete";
  }
  return "complete";
}

ProgressUnit unit_of(ProjectSyncApplyPhase phase) {
  using P = ProjectSyncApplyPhase;
  // A phase missing from this list gets the unit "none", and `append_head` then writes its counts
  // as 0.
  const bool counted = phase == P::checking_files || phase == P::checking_ingest_files || phase == P::ingesting_records;
  return counted ? ProgressUnit::files : ProgressUnit::none;
}

std::uint32_t progress_count(std::uint64_t count) {
  // The minimum is taken in 64 bits before narrowing: 4294967296 becomes 4294967295, where a bare
  // cast would wrap it to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// operation, phase, unit, processed, total and current_path.
void append_head(std::string& out, std::string_view operation, std::string_view phase, ProgressUnit unit,
                 std::uint32_t processed, std::uint32_t total, const std::optional<std::string>& current_path) {
  // An event in `complete` with processed 7 and total 9 is therefore written with 0 and 0.
  const bool counted = unit != ProgressUnit::none;
  // Operation, phase and unit are appended without escaping, so they must stay plain literals;
  // only the path goes through the JSON string writer.
  out += R"({"operation":")";
  out += operation;
  out += R"(","phase":")";
  out += phase;
  out += R"(","unit":")";
  out += unit_text(unit);
  out += R"(","processed":)";
  out += std::to_string(counted ? processed : 0);
  out += R"(,"total":)";
  out += std::to_string(counted ? total : 0);
  out += R"(,"current_path":)";
  append_optional_text(out, current_path);
}

}  // namespace

std::string serialize(const FilesRescanProgress& progress) {
  std::string out;
  out.reserve(128);
  append_head(out, "files_rescan", phase_text(progress.phase), unit_of(progress.phase), progress.processed,
              progress.total, progress.current_path);
  // A rescan has no such counters or message; fixed values keep its key set equal to that of the
  // other job. The literal also closes the object.
  out += R"(,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})";
  return out;
}

std::string serialize(const ProjectSyncApplyProgress& progress) {
  std::string out;
  out.reserve(128);
  append_head(out, "project_sync_apply", phase_text(progress.phase), unit_of(progress.phase), progress.processed,
              progress.total, progress.current_path);
  // The leading comma continues the object that `append_head` left open after the path.
  out += R"(,"records_ingested":)";
  out += std::to_string(progress.records_ingested);
  out += R"(,"files_completed":)";
  out += std::to_string(progress.files_completed);
  out += R"(,"files_total":)";
  out += std::to_string(progress.files_total);
  out += R"(,"active_files":)";
  out += std::to_string(progress.active_files);
  out += R"(,"message":)";
  append_optional_text(out, progress.message);
  out += '}';
  return out;
}

}  // namespace corv::project_dataset
