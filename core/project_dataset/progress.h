#pragma once

// Progress messages of the two long jobs, `files_rescan` and `project_sync_apply`, as the front end
// receives them over a call's progress channel: one compact JSON object per event, keys in the fixed
// order operation, phase, unit, processed, total, current_path, records_ingested, files_completed,
// files_total, active_files, message; every key always present, absent texts written as null.
//
// A job reports through a sink it is given; the sink is called on the job's own thread, once per
// event, at the moment the event happens (no batching, throttling or de-duplication). Delivery never
// fails the job: a message that cannot be sent is dropped.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corv::project_dataset {

// "none", "files" or "paths"; derived from the phase, never stored.
enum class ProgressUnit { none, files, paths };
std::string_view unit_text(ProgressUnit unit);

// ---- files_rescan ----

// Counted phases: discovering_files ("paths") and inspecting_files ("files").
enum class FilesRescanPhase { discovering_files, inspecting_files, publishing_scan_cache, complete };
std::string_view phase_text(FilesRescanPhase phase);
ProgressUnit unit_of(FilesRescanPhase phase);

struct FilesRescanProgress {
  FilesRescanPhase phase = FilesRescanPhase::discovering_files;
  std::uint32_t processed = 0;  // written only in a counted phase
  std::uint32_t total = 0;      // written only in a counted phase
  std::optional<std::string> current_path;
  bool operator==(const FilesRescanProgress&) const = default;
};

// ---- project_sync_apply ----

// By index; checking_files and checking_ingest_files share the text "checking_files". Counted
// ("files"): the two checking phases and ingesting_records.
enum class ProjectSyncApplyPhase {
  validating_review,
  checking_files,
  preparing_dataset,
  checking_ingest_files,
  ingesting_records,
  finalizing_records,
  building_aggregates,
  publishing_dataset,
  opening_dataset,
  writing_dataset,
  complete,
};
std::string_view phase_text(ProjectSyncApplyPhase phase);
ProgressUnit unit_of(ProjectSyncApplyPhase phase);

struct ProjectSyncApplyProgress {
  ProjectSyncApplyPhase phase = ProjectSyncApplyPhase::validating_review;
  std::uint32_t processed = 0;  // written only in a counted phase
  std::uint32_t total = 0;      // written only in a counted phase
  std::optional<std::string> current_path;
  std::optional<std::string> message;
  std::uint64_t records_ingested = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t files_total = 0;
  std::uint32_t active_files = 0;
  bool operator==(const ProjectSyncApplyProgress&) const = default;
};

// ---- Wire form ----

// The compact text of one message. Texts are JSON-escaped; bytes that are not UTF-8 become U+FFFD.
std::string serialize(const FilesRescanProgress& progress);
std::string serialize(const ProjectSyncApplyProgress& progress);

// A count as messages carry it: saturated at 4294967295.
std::uint32_t progress_count(std::uint64_t count);

template <class Progress>
using ProgressSink = std::function<void(const Progress&)>;
using FilesRescanProgressSink = ProgressSink<FilesRescanProgress>;
using ProjectSyncApplyProgressSink = ProgressSink<ProjectSyncApplyProgress>;

// A sink that serialises each message and hands the text to `channel` at once; without a channel,
// or when the channel fails (a closed front end), the message is dropped and the job goes on.
template <class Progress>
ProgressSink<Progress> text_progress_sink(std::function<void(std::string_view)> channel) {
  return [channel = std::move(channel)](const Progress& progress) {
    if (!channel) return;
    try {
      channel(serialize(progress));
    } catch (...) {
      // Dropped: progress is advisory and must not end the job.
    }
  };
}

}  // namespace corv::project_dataset
