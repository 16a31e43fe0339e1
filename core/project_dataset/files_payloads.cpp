#include "core/project_dataset/files_payloads.h"

namespace corv::project_dataset {

namespace {

using Value = json::Value;

Value texts(const std::vector<std::string>& list) {
  Value array = Value::array();
  for (const auto& text : list) array.push_back(text);
  return array;
}

template <class E>
Value text_value(E value) {
  return std::string(text_of(value));
}

template <class T, class Write>
Value optional_value(const std::optional<T>& value, Write write) {
  return value ? write(*value) : Value();
}

Value highlight_value(const MetadataHighlight& h) {
  return Value{{"current", h.current}, {"field", h.field}, {"previous", h.previous}};
}

Value toggle_value(const ToggleState& t) {
  return Value{{"can_set_included_false", t.can_set_included_false},
               {"can_set_included_true", t.can_set_included_true},
               {"disabled_reasons", texts(t.disabled_reasons)}};
}

Value summary_value(const PendingSummary& s) {
  Value actions = Value::object();
  for (const auto& [action, count] : s.dataset_actions) actions[action] = count;
  return Value{{"block_codes", texts(s.block_codes)},
               {"blocked", s.blocked},
               {"cleanup_path_count", s.cleanup_path_count},
               {"dataset_actions", std::move(actions)},
               {"project_control_effect", text_value(s.project_control_effect)},
               {"records_effect", text_value(s.records_effect)}};
}

Value policy_value(const TogglePolicy& p) {
  return Value{{"bulk_set_included_false_enabled", p.bulk_set_included_false_enabled},
               {"bulk_set_included_false_paths", texts(p.bulk_set_included_false_paths)},
               {"bulk_set_included_true_enabled", p.bulk_set_included_true_enabled},
               {"bulk_set_included_true_paths", texts(p.bulk_set_included_true_paths)},
               {"disabled_reasons", texts(p.disabled_reasons)}};
}

Value affordance_value(const ApplyAffordance& a) {
  return Value{{"blocked", a.blocked},
               {"disabled_reasons", texts(a.disabled_reasons)},
               {"enabled", a.enabled},
               {"primary_action", text_value(a.primary_action)},
               {"requires_cleanup_confirmation", a.requires_cleanup_confirmation}};
}

Value repair_value(const RepairContext& r) {
  const auto reason = [](const RecoveryReason& reason) {
    return Value{{"code", reason.code}, {"message", reason.message}};
  };
  return Value{{"dataset_queries_enabled", r.dataset_queries_enabled},
               {"dataset_receipt_usable", r.dataset_receipt_usable},
               {"records_db_recovery_reason", optional_value(r.records_db_recovery_reason, reason)},
               {"repair_mode", r.repair_mode}};
}

template <class T>
Value list_value(const std::vector<T>& items) {
  Value array = Value::array();
  for (const auto& item : items) array.push_back(to_value(item));
  return array;
}

}  // namespace

Value to_value(const FileDiagnostic& d) {
  return Value{{"code", d.code},
               {"identity", d.identity},
               {"message", d.message},
               {"severity", std::string(files::severity_name(d.severity))},
               {"stage", std::string(files::stage_name(d.stage))}};
}

Value to_value(const FilesReviewRow& row) {
  const auto same = [](const Value& v) { return v; };
  Value highlights = Value::array();
  for (const auto& h : row.metadata_highlights) highlights.push_back(highlight_value(h));
  Value value = Value::object();
  value["accepted_inclusion"] = text_value(row.accepted_inclusion);
  value["dataset_action"] = text_value(row.dataset_action);
  value["diagnostics"] = list_value(row.diagnostics);
  value["effective_inclusion"] = text_value(row.effective_inclusion);
  value["filesystem_evidence"] = optional_value(row.filesystem_evidence, same);
  value["inspection"] = optional_value(row.inspection, same);
  value["metadata_highlights"] = std::move(highlights);
  value["path"] = row.path;
  value["primary_status"] = optional_value(row.primary_status, [](FilePrimaryStatus s) { return text_value(s); });
  value["queued_inclusion"] = text_value(row.queued_inclusion);
  value["record_count"] = optional_value(row.record_count, [](std::uint64_t n) { return Value(n); });
  value["records_build_status"] = text_value(row.records_build_status);
  value["scan_evidence_state"] = text_value(row.scan_evidence_state);
  value["toggle"] = toggle_value(row.toggle);
  return value;
}

Value to_value(const FilesReview& review) {
  Value value = Value::object();
  value["apply_affordance"] = affordance_value(review.apply_affordance);
  value["cleanup_paths"] = texts(review.cleanup_paths);
  value["files_review_id"] = review.files_review_id;
  value["pending_summary"] = summary_value(review.pending_summary);
  value["repair_context"] = repair_value(review.repair_context);
  value["rows"] = list_value(review.rows);
  value["scan_state"] = text_value(review.scan_state);
  value["toggle_policy"] = policy_value(review.toggle_policy);
  return value;
}

Value to_value(const ScanSummary& s) {
  return Value{{"accepted_valid_new_files", s.accepted_valid_new_files},
               {"inspection_failures", s.inspection_failures},
               {"removed_missing_excluded_files", s.removed_missing_excluded_files},
               {"updated_file_details", s.updated_file_details}};
}

Value FilesCommandOutcome::to_value() const {
  using project_dataset::to_value;
  Value answer = Value::object();
  answer["kind"] = kind;
  if (code) answer["code"] = *code;
  if (message) answer["message"] = *message;
  if (warning) {
    answer["warning"] = *warning;
  } else if (warning_written_as_null) {
    answer["warning"] = nullptr;
  }
  if (status) answer["status"] = *status;
  if (projection) answer["projection"] = to_value(*projection);
  if (scan_summary) answer["scan_summary"] = to_value(*scan_summary);
  if (changed_paths) answer["changed_paths"] = texts(*changed_paths);
  if (pruned_paths) answer["pruned_paths"] = texts(*pruned_paths);
  if (cleanup_paths) answer["cleanup_paths"] = texts(*cleanup_paths);
  if (cleanup_confirmation_id) answer["cleanup_confirmation_id"] = *cleanup_confirmation_id;
  if (diagnostics) answer["diagnostics"] = list_value(*diagnostics);
  if (attempted_files) answer["attempted_files"] = *attempted_files;
  return answer;
}

}  // namespace corv::project_dataset
