// The rules a stored project state must satisfy before anything trusts it.

#include <algorithm>
#include <array>
#include <set>

#include "core/project_control/project_control.h"
#include "core/project_control/project_paths.h"
#include "core/project_control/project_state.h"
#include "core/project_control/validate_common.h"

namespace corv::project_state {

namespace fs = std::filesystem;
using files::DiagnosticStage;

namespace {

using Status = std::expected<void, JsonFileError>;

// Checks a project state rule by rule and returns the first broken rule as a coded error, or an
// empty success. Small helpers each judge one part of the dataset receipt, and validate_receipt
// combines them without looking at the registry. validate_receipt_against_registry runs the full
// sequence: registry, staging, then, unless repairing, the receipt itself and its paths against
// the registry. Nothing is modified, so the order of checks decides which error a caller sees when
// several rules are broken. Failures passed through this helper share the code
// malformed_dataset_receipt; rules that need another code call receipt_failure directly.
Status receipt_rule(const fs::path& control_dir, bool holds, std::string message) {
  if (holds) {
    return {};
  }
  return std::unexpected(receipt_failure(control_dir, "malformed_dataset_receipt", std::move(message)));
}

// Absent and blank texts fail with different messages. Only presence and content are tested here,
// not whether the text has the form of a time.
Status check_timestamp(const fs::path& control_dir, const std::optional<std::string>& text, std::string_view name) {
  if (!text) {
    return receipt_rule(control_dir, false, "project-state dataset " + std::string(name) + " is required");
  }
  return receipt_rule(control_dir, !detail::is_blank(*text),
                      "project-state dataset " + std::string(name) + " must not be empty");
}

// Type is tested before version, so an identity blank in both reports only the type. A placeholder
// version such as "unknown" is not blank and passes.
Status check_identity(const fs::path& control_dir, const IdentityObject& identity, std::string_view name) {
  if (auto type = receipt_rule(control_dir, !detail::is_blank(identity.type),
                               "project-state dataset " + std::string(name) + ".type must not be empty");
      !type) {
    return type;
  }
  return receipt_rule(control_dir, !detail::is_blank(identity.version),
                      "project-state dataset " + std::string(name) + ".version must not be empty");
}

Status check_evidence_entry(const fs::path& control_dir, const std::string& path,
                            const scan_cache::ProjectFileObservation& observation) {
  // The path is checked first because the later messages quote it. Its error is returned as it
  // comes, without being turned into malformed_dataset_receipt.
  if (auto canonical = project_paths::check_canonical_path("accepted scan evidence path", path); !canonical) {
    return canonical;
  }
  const std::string label = "accepted scan evidence for " + path;
  // Passing false makes receipt_rule always return the error. The label is joined directly to the
  // text, which is why the literals below start with a space.
  const auto fail = [&](std::string_view what) { return receipt_rule(control_dir, false, label + std::string(what)); };
  if (auto times = detail::observation_times_problem(observation)) {
    return fail(*times);
  }
  // An observation without a problem passes. A recorded problem must have an identity that fits
  // its stage and code, and it may not come from the load stage.
  if (observation.problem) {
    if (!detail::issue_identity_matches(observation.problem->stage, observation.problem->code,
                                        observation.problem->identity)) {
      return fail(" has mismatched problem identity");
    }
    if (observation.problem->stage == DiagnosticStage::load) {
      return fail(" stores a load-stage problem");
    }
  }
  return {};
}

// Judges the identity and diagnostics that a row does carry. Whether they have to be there for a
// given status is left to check_status_rules, so a row with neither passes this step.
Status check_identity_and_diagnostics(const fs::path& control_dir, const RecordsBuildFileResult& result) {
  const std::string& path = result.path;
  if (result.record_identity) {
    const auto& identity = *result.record_identity;
    if (identity.identity_schema != kRecordIdentitySchema) {
      return receipt_rule(control_dir, false,
                          "records-build file result " + path + " has unsupported record identity schema " +
                              identity.identity_schema);
    }
    // An unavailable file may carry an identity without a fingerprint; loaded and load_failed rows
    // may not.
    if (result.status != ProjectFileDiagnosticStatus::unavailable && !identity.content_fingerprint) {
      return receipt_rule(control_dir, false, "records-build file result " + path + " requires content_fingerprint");
    }
  }
  // all_of is true for an empty list, so a row without diagnostics is accepted at this point.
  const bool identities_match = std::ranges::all_of(result.diagnostics, [](const files::DiagnosticWire& diagnostic) {
    return detail::issue_identity_matches(diagnostic.stage, diagnostic.code, diagnostic.identity);
  });
  return receipt_rule(control_dir, identities_match,
                      "built project-file diagnostic for " + path + " has mismatched diagnostic identity");
}

// Ties the other fields of a row to its status. A loaded row needs a record identity, but may hold
// zero records and may carry diagnostics; both failure statuses need a count of 0 and at least one
// diagnostic.
Status check_status_rules(const fs::path& control_dir, const RecordsBuildFileResult& result) {
  const std::string& path = result.path;
  switch (result.status) {
    case ProjectFileDiagnosticStatus::loaded:
      return receipt_rule(control_dir, result.record_identity.has_value(),
                          "loaded built project-file " + path + " requires record identity");
    case ProjectFileDiagnosticStatus::unavailable:
      if (auto count = receipt_rule(control_dir, result.record_count == 0,
                                    "unavailable built project-file " + path + " must have record_count 0");
          !count) {
        return count;
      }
      // A record identity stays optional here, unlike for load_failed rows.
      return receipt_rule(control_dir, !result.diagnostics.empty(),
                          "unavailable built project-file " + path + " requires diagnostics");
    case ProjectFileDiagnosticStatus::load_failed:
      if (auto count = receipt_rule(control_dir, result.record_count == 0,
                                    "load-failed built project-file " + path + " must have record_count 0");
          !count) {
        return count;
      }
      if (auto diagnostics = receipt_rule(control_dir, !result.diagnostics.empty(),
                                          "load-failed built project-file " + path + " requires diagnostics");
          !diagnostics) {
        return diagnostics;
      }
      // This is the extra demand on load_failed compared with unavailable. A repair run does not
      // meet it, because validate_receipt_against_registry returns before the receipt is examined.
      return receipt_rule(control_dir, result.record_identity.has_value(),
                          "load-failed built project-file " + path + " requires record identity outside explicit repair");
  }
  return {};
}

Status check_file_results(const fs::path& control_dir, const RecordsBuildReport& report) {
  // The views point into the report's own paths, which stay unchanged and outlive this local set,
  // so no path is copied.
  std::set<std::string_view> seen;
  for (const auto& result : report.file_results) {
    if (auto canonical = project_paths::check_canonical_path("built project-file path", result.path); !canonical) {
      return canonical;
    }
    if (auto identity = check_identity_and_diagnostics(control_dir, result); !identity) {
      return identity;
    }
    if (auto status = check_status_rules(control_dir, result); !status) {
      return status;
    }
    // insert reports false when the path is already in the set. Since this comes last, a repeated
    // row that also breaks another rule is reported for that rule and not as a duplicate.
    if (!seen.insert(result.path).second) {
      return std::unexpected(receipt_failure(control_dir, "records_build_report_duplicate_or_noncanonical",
                                             "duplicate built project-file path " + result.path));
    }
  }
  return {};
}

// Holds every accepted path, whether or not the file is included. Repeated paths would merge
// silently in the set; validate_registry is the check that refuses them.
std::set<std::string> accepted_path_set(const ProjectStateHeader& header) {
  std::set<std::string> paths;
  for (const auto& file : header.accepted_files) {
    paths.insert(file.path);
  }
  return paths;
}

}  // namespace

// Every error made here names the project-state file inside control_dir as its location, whichever
// part of the state was at fault.
JsonFileError receipt_failure(const fs::path& control_dir, std::string_view code, std::string message) {
  return JsonFileError::coded(code, std::move(message), control_dir / project_control::kProjectStateFileName);
}

// Matches the code exactly against a fixed list. Of the codes raised in this namespace, those
// about the dataset receipt are listed, while registry and staging codes such as
// dangling_reference or staging_noop are not. A new receipt code has to be added here to be
// recognised.
bool is_records_recovery_error_code(std::string_view code) {
  // The array size must follow the number of entries: a size larger than the list would fill the
  // rest with empty texts, and an empty code would then match.
  static constexpr std::array<std::string_view, 15> kCodes = {"missing_records_db",
                                                              "records_db_open_failed",
                                                              "missing_dataset_receipt",
                                                              "records_build_id_missing",
                                                              "malformed_dataset_receipt",
                                                              "records_build_id_mismatch",
                                                              "records_build_id_duplicate",
                                                              "records_metadata_unreadable",
                                                              "records_provenance_mismatch",
                                                              "dataset_state_recovery_required",
                                                              "unsupported_dataset_receipt_schema",
                                                              "records_build_report_summary_mismatch",
                                                              "records_build_report_path_set_mismatch",
                                                              "accepted_scan_evidence_outside_registry",
                                                              "records_build_report_duplicate_or_noncanonical"};
  return std::ranges::find(kCodes, code) != kCodes.end();
}

// The schema version is settled before other fields are read. An empty list of accepted files is
// valid, but a blank revision is not.
Status validate_registry(const fs::path& control_dir, const ProjectStateHeader& header) {
  if (header.schema_version != 1) {
    return std::unexpected(receipt_failure(control_dir, "unsupported_project_schema",
                                           "unsupported project-state registry schema version " +
                                               std::to_string(header.schema_version)));
  }
  if (detail::is_blank(header.accepted_project_revision)) {
    return std::unexpected(receipt_failure(control_dir, "invalid_project_control_state",
                                           "project-state accepted_project_revision must not be empty"));
  }
  // Later steps rely on this uniqueness: validate_staging takes the first entry it finds for a
  // path, which is unambiguous only when no path repeats.
  std::set<std::string_view> seen;
  for (const auto& file : header.accepted_files) {
    if (auto canonical = project_paths::check_canonical_path("project-state registry path", file.path); !canonical) {
      return canonical;
    }
    if (!seen.insert(file.path).second) {
      return std::unexpected(receipt_failure(control_dir, "duplicate_project_file_path",
                                             "duplicate accepted project file path " + file.path));
    }
  }
  return {};
}

Status validate_staging(const fs::path& control_dir, const ProjectStateHeader& header,
                        const ProjectStateStagingSection& staging) {
  // A separate first pass over the paths means that a malformed path anywhere in the map is
  // reported before any unknown or pointless choice.
  for (const auto& [path, included] : staging.queued_inclusion_choices_by_path) {
    if (auto canonical = project_paths::check_canonical_path("staged inclusion path", path); !canonical) {
      return canonical;
    }
  }
  for (const auto& [path, included] : staging.queued_inclusion_choices_by_path) {
    // The search covers excluded files as well, since a staged choice may bring one of them in.
    const auto accepted = std::ranges::find(header.accepted_files, path, &AcceptedFileRecord::path);
    if (accepted == header.accepted_files.end()) {
      return std::unexpected(receipt_failure(control_dir, "dangling_reference",
                                             "staged inclusion references unknown project file path " + path));
    }
    // A queued choice must change something. For a file accepted with included = true, a queued
    // false passes and a queued true fails as staging_noop.
    if (accepted->included == included) {
      return std::unexpected(receipt_failure(control_dir, "staging_noop",
                                             "staged inclusion for " + path + " matches accepted registry state"));
    }
  }
  return {};
}

// Checks only the evidence paths against the registry and leaves the observations and the rest of
// the receipt unexamined. Evidence for an accepted but excluded file is allowed.
Status validate_accepted_scan_evidence(const fs::path& control_dir, const ProjectStateHeader& header,
                                       const ProjectStateDatasetSection& receipt) {
  const std::set<std::string> accepted = accepted_path_set(header);
  for (const auto& [path, observation] : receipt.accepted_scan_evidence_by_path) {
    if (auto canonical = project_paths::check_canonical_path("accepted scan evidence path", path); !canonical) {
      return canonical;
    }
    if (!accepted.contains(path)) {
      return std::unexpected(receipt_failure(
          control_dir, "accepted_scan_evidence_outside_registry",
          "project-state dataset baseline path or inclusion set does not match the accepted registry: accepted "
          "scan evidence references " +
              path));
    }
  }
  return {};
}

// Judges the receipt by its own contents, without the registry. The summary comparison comes last,
// so the rows it is derived from have already passed their own checks.
Status validate_receipt(const fs::path& control_dir, const ProjectStateDatasetSection& receipt) {
  if (auto id = receipt_rule(control_dir, !detail::is_blank(receipt.records_build_id),
                             "project-state dataset records_build_id must not be empty");
      !id) {
    return id;
  }
  // The pairs hold pointers, so the texts are not copied, and both times go through the same check
  // with applied_at first.
  for (auto [text, name] : {std::pair{&receipt.applied_at, "applied_at"}, std::pair{&receipt.built_at, "built_at"}}) {
    if (auto time = check_timestamp(control_dir, *text, name); !time) {
      return time;
    }
  }
  if (auto parser = check_identity(control_dir, receipt.parser_identity, "parser_identity"); !parser) {
    return parser;
  }
  if (auto engine = check_identity(control_dir, receipt.ingestion_engine_identity, "ingestion_engine_identity");
      !engine) {
    return engine;
  }
  for (const auto& [path, observation] : receipt.accepted_scan_evidence_by_path) {
    if (auto entry = check_evidence_entry(control_dir, path, observation); !entry) {
      return entry;
    }
  }
  if (auto results = check_file_results(control_dir, receipt.records_build_report); !results) {
    return results;
  }
  // Every counter must agree with the recount. Two loaded rows with 4 and 6 records need a stored
  // record_count of 10; a stored 9 fails even though each row is valid.
  if (receipt.records_build_report.derived_summary() != receipt.records_build_report.summary) {
    return std::unexpected(receipt_failure(control_dir, "records_build_report_summary_mismatch",
                                           "dataset summary does not match built project-file receipt rows"));
  }
  return {};
}

Status validate_receipt_against_registry(const fs::path& control_dir, const ProjectStateHeader& header,
                                         const ProjectStateStagingSection& staging,
                                         const ProjectStateDatasetSection& receipt, bool repair) {
  // The registry goes first because the staging lookup and the path sets below are built from its
  // accepted files.
  if (auto registry = validate_registry(control_dir, header); !registry) {
    return registry;
  }
  if (auto staged = validate_staging(control_dir, header, staging); !staged) {
    return staged;
  }
  // In repair mode a sound registry and staging section are enough: the receipt is not read at
  // all, so a broken one does not stop the repair.
  if (repair) {
    return {};
  }
  if (auto own = validate_receipt(control_dir, receipt); !own) {
    return own;
  }
  // Evidence is compared with all accepted paths, while the build rows further down are compared
  // with the included ones only.
  const std::set<std::string> accepted = accepted_path_set(header);
  for (const auto& [path, observation] : receipt.accepted_scan_evidence_by_path) {
    if (!accepted.contains(path)) {
      return std::unexpected(receipt_failure(control_dir, "accepted_scan_evidence_outside_registry",
                                             "accepted scan evidence references non-registry path " + path));
    }
  }
  // Uses the accepted flags, not the queued staging choices, so staging a change does not by
  // itself make an existing receipt fail.
  std::set<std::string> included;
  for (const auto& file : header.accepted_files) {
    if (file.included) {
      included.insert(file.path);
    }
  }
  // Rows of any status count, so an included file that could not be loaded still needs its row.
  std::set<std::string> built;
  for (const auto& result : receipt.records_build_report.file_results) {
    built.insert(result.path);
  }
  // The sets must be equal in both directions. With a.csv included and b.csv excluded, rows for
  // a.csv alone pass; no rows, or rows for both files, fail. If no file is included, the report
  // must have no rows.
  if (built != included) {
    return std::unexpected(receipt_failure(control_dir, "records_build_report_path_set_mismatch",
                                           "records-build report paths do not match accepted included registry paths"));
  }
  return {};
}

}  // namespace corv::project_state
