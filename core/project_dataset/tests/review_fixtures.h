#pragma once

// Small project states for the Files review tests: observations, build results and a builder that
// assembles a `ProjectControlState` the way a load would hand it over.

#include <cstdint>
#include <optional>
#include <string>

#include "core/files/inspection_records.h"
#include "core/project_control/build_receipt.h"
#include "core/project_control/project_state.h"
#include "core/project_control/scan_cache.h"

namespace corv::review_testing {

using files::DiagnosticSeverity;
using files::DiagnosticStage;
using project_state::ProjectControlState;
using project_state::ProjectFileDiagnosticStatus;
using project_state::RecordsBuildFileResult;
using scan_cache::ProjectFileObservation;

inline files::InspectionResult inspection(std::string serial) {
  files::InspectionResult result;
  result.source_filename = "VR2W_" + serial + "_20240101.vrl";
  result.source_size_bytes = 4096;
  result.receiver_model = "VR2W";
  result.receiver_serial = serial;
  result.local_timezone = "UTC";
  result.init_device_time = "2024-01-01 00:00:00";
  result.fathom_csv.producer = files::FathomCsvProducer{"VEMCO DATA LOG", "2.0.0", "1.2.3", "4.5.6"};
  result.fathom_csv.records["DET"] = {{"Full ID", "A69-1601-1"}, {"Serial Number", serial}};
  return result;
}

// A problem-free observation with filesystem evidence, a fingerprint of 64 × `digest` and an
// inspection result of receiver `serial`.
inline ProjectFileObservation good(char digest, std::uint64_t size = 1000, std::string serial = "100") {
  ProjectFileObservation observation;
  observation.observed_at = "2026-01-02T03:04:05Z";
  observation.last_confirmed_at = "2026-01-02T03:04:05Z";
  observation.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::string(64, digest)};
  observation.filesystem_evidence = scan_cache::FilesystemEvidence{size, 1700000000, 250};
  observation.inspection_result = inspection(std::move(serial));
  return observation;
}

inline ProjectFileObservation problem(DiagnosticStage stage, std::string code, std::string message = "it failed") {
  ProjectFileObservation observation;
  observation.observed_at = "2026-01-02T03:04:05Z";
  observation.problem = files::StructuredIssueWire::make(stage, std::move(code), std::move(message));
  return observation;
}

inline files::DiagnosticWire diagnostic(DiagnosticSeverity severity, DiagnosticStage stage, std::string code,
                                        std::string message = "diagnostic text") {
  return files::DiagnosticWire::from_issue(files::StructuredIssueWire::make(stage, std::move(code), std::move(message)),
                                           severity);
}

// A build result for `path` read from `observation`'s content.
inline RecordsBuildFileResult result(std::string path, const ProjectFileObservation& observation,
                                     ProjectFileDiagnosticStatus status = ProjectFileDiagnosticStatus::loaded,
                                     std::uint64_t record_count = 10) {
  RecordsBuildFileResult r;
  r.path = std::move(path);
  r.record_identity = project_state::RecordIdentity::from_observation(observation);
  r.status = status;
  r.record_count = status == ProjectFileDiagnosticStatus::loaded ? record_count : 0;
  if (status != ProjectFileDiagnosticStatus::loaded) {
    r.diagnostics.push_back(diagnostic(DiagnosticSeverity::error, DiagnosticStage::load, "bad_row"));
  }
  return r;
}

// A stamped project with a completed full scan and no files.
class StateBuilder {
 public:
  StateBuilder() {
    state_.accepted_project_revision = "project-rev-7";
    state_.receipt = project_state::ProjectStateDatasetSection::initial();
    state_.receipt.records_build_id = "records-build-3";
    state_.receipt.applied_at = "2026-01-01T00:00:00Z";
    state_.receipt.built_at = "2026-01-01T00:00:00Z";
    state_.scan_cache.edit().latest_completed_full_scan = scan_cache::CompletedFullScan{"scan-1", "2026-01-02T03:04:05Z",
                                                                                 "project_tree"};
  }

  StateBuilder& accept(std::string path, bool included) {
    state_.accepted_files.push_back({std::move(path), included});
    return *this;
  }
  StateBuilder& queue(std::string path, bool included) {
    state_.queued_inclusion_choices_by_path[std::move(path)] = included;
    return *this;
  }
  StateBuilder& scanned(std::string path, ProjectFileObservation observation) {
    state_.scan_cache.edit().file_observations_by_path[std::move(path)] = std::move(observation);
    return *this;
  }
  StateBuilder& evidence(std::string path, ProjectFileObservation observation) {
    state_.receipt.accepted_scan_evidence_by_path[std::move(path)] = std::move(observation);
    return *this;
  }
  StateBuilder& built(RecordsBuildFileResult r) {
    state_.receipt.records_build_report.file_results.push_back(std::move(r));
    return *this;
  }
  // An included file that was scanned, accepted and loaded with the same content.
  StateBuilder& current(std::string path, char digest = 'a') {
    const auto observation = good(digest);
    accept(path, true).scanned(path, observation).evidence(path, observation);
    return built(result(path, observation));
  }
  StateBuilder& without_completed_scan() {
    state_.scan_cache.edit().latest_completed_full_scan.reset();
    return *this;
  }
  // Loaded in repair mode with an unusable receipt: the initial receipt and the failure text.
  StateBuilder& repair(std::string reason, bool receipt_times = false) {
    state_.receipt = project_state::ProjectStateDatasetSection::initial();
    if (receipt_times) state_.receipt.built_at = "2026-01-01T00:00:00Z";
    state_.repair_reason = std::move(reason);
    return *this;
  }
  ProjectControlState& state() { return state_; }
  // The state with the build report's summary counted from its file results, as a valid receipt has it.
  ProjectControlState build() const {
    ProjectControlState state = state_;
    state.receipt.records_build_report.summary = state.receipt.records_build_report.derived_summary();
    return state;
  }

 private:
  ProjectControlState state_;
};

}  // namespace corv::review_testing
