#pragma once

// Test fixtures of the Dataset apply: a scanned project whose included logs are published with the
// apply publication, its progress and operation-log records captured, and what the published records
// database holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/synth/synth.h"
#include "core/json/value.h"
#include "core/operation_log/operation_log.h"
#include "core/project_dataset/apply_publication.h"
#include "core/project_dataset/apply_recovery.h"
#include "core/project_dataset/apply_steps_testing.h"
#include "core/project_dataset/membership.h"
#include "core/project_dataset/tests/scan_fixture.h"
#include "core/project_dataset/verified_records.h"
#include "core/records_db/tests/support.h"

namespace corv::apply_test {

namespace fs = std::filesystem;
using apply_publication::DatasetPublicationRequest;
using project_dataset::ProjectSyncApplyPhase;
using project_dataset::ProjectSyncApplyProgress;
using project_json::JsonFileError;

// Rows per record table, for the tables with rows.
using TableCounts = std::map<std::string, std::uint64_t>;

class ApplyProject : public scan_test::ScanProject {
 public:
  ApplyProject()
      : log_(operation_log::OperationLog::create(operation_log::default_config(scratch() / "logs"))),
        writer_({"test", root(), control()}, log_) {}

  // Writes generated log `index` of a set of `count` under `relative`; answers what it holds.
  synth::LogReport add_log(const fs::path& relative, std::uint64_t index, std::uint64_t count = 4,
                           std::uint64_t det_rows = 120) const {
    synth::LogReport report;
    write(relative, scan_test::synth_log(index, count, det_rows, 7, &report));
    return report;
  }

  // Queues the inclusion (or exclusion) of accepted files.
  void stage(const std::vector<std::string>& paths, bool included) const {
    const auto staged = membership::stage_inclusion_changes(control(), paths, included, false,
                                                            {apply_marker::standard_recovery_hooks()});
    if (!staged) ADD_FAILURE() << staged.error().to_string();
  }

  std::expected<void, JsonFileError> publish(const DatasetPublicationRequest& request = {},
                                             std::vector<ProjectSyncApplyProgress>* progress = nullptr,
                                             const apply_publication::WaitStep& wait = {}) const {
    return apply_publication::publish_reviewed_dataset(
        control(), root(), request, wait,
        [progress](const ProjectSyncApplyProgress& message) {
          if (progress != nullptr) progress->push_back(message);
        },
        writer_);
  }
  void publish_ok(const DatasetPublicationRequest& request = {}) const {
    const auto published = publish(request);
    if (!published) ADD_FAILURE() << published.error().to_string();
  }
  // A publication followed by the committed cleanup the workflow runs after it.
  void apply_ok(const DatasetPublicationRequest& request = {}) const {
    publish_ok(request);
    const auto pending = apply_marker::retry_committed_cleanup(control());
    if (pending) ADD_FAILURE() << *pending;
  }

  project_state::RecordsReceipt receipt() const {
    auto receipt = project_state::load_records_receipt(control());
    if (!receipt) ADD_FAILURE() << receipt.error().to_string();
    return receipt.value_or(project_state::RecordsReceipt{});
  }

  // Opens "records.duckdb" verified against the persisted receipt and counts the rows of its record
  // tables; fails the test when it does not verify.
  TableCounts verified_table_counts() const {
    auto db = records_db::open_verified_for_receipt(control() / "records.duckdb", receipt());
    if (!db) {
      ADD_FAILURE() << db.error().code << ": " << db.error().message;
      return {};
    }
    TableCounts counts;
    for (const auto& table : records_db::record_table_descriptors()) {
      const auto rows =
          records_db::testing::scalar(*db, "SELECT count(*) FROM " + records_db::quote_identifier(table.name));
      if (rows > 0) counts[std::string(table.name)] = static_cast<std::uint64_t>(rows);
    }
    return counts;
  }

  // The operation-log records written so far, in order.
  std::vector<json::Value> log_records() const {
    std::vector<json::Value> records;
    const fs::path current = scratch() / "logs" / "current.jsonl";
    if (!fs::exists(current)) return records;
    std::istringstream lines(testing::read_file(current));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) records.push_back(json::Value::parse(line));
    }
    return records;
  }
  std::vector<std::string> logged_names() const {
    std::vector<std::string> names;
    for (const auto& record : log_records()) names.push_back(record.value("operation", ""));
    return names;
  }

  // The names in the control directory.
  std::set<std::string> control_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(control())) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  std::shared_ptr<operation_log::OperationLog> log_;
  operation_log::OperationLogWriter writer_;
};

// The per-table row counts a set of generated logs holds for the record tables.
inline TableCounts expected_counts(const std::vector<synth::LogReport>& reports) {
  TableCounts counts;
  for (const auto& report : reports) {
    for (const auto& type : synth::loaded_record_types()) {
      const auto found = report.record_counts.find(std::string(type));
      if (found != report.record_counts.end()) counts[std::string(type)] += found->second;
    }
  }
  return counts;
}

// The control directory's files that exist only while a publication or its cleanup is unfinished.
inline std::vector<std::string> publication_leftovers(const std::set<std::string>& entries) {
  std::vector<std::string> leftovers;
  for (const auto& name : entries) {
    const bool helper = name.starts_with(".apply-") || name.starts_with(".previous-records") ||
                        name.starts_with(".tmp-") || name == "apply-marker.json";
    if (helper) leftovers.push_back(name);
  }
  return leftovers;
}

// ---- Ending a process at a publication step ----

namespace detail {
inline apply_marker::testing::ApplyStep kill_step{};
inline int kill_occurrence = 0;
inline void kill_at_step(apply_marker::testing::ApplyStep step) {
  if (step == kill_step && --kill_occurrence == 0) ::raise(SIGKILL);
}
}  // namespace detail

// Runs `work` in a forked child that is killed (SIGKILL) when `step` is reached for the
// `occurrence`-th time; true when the child died there.
inline bool killed_at_step(apply_marker::testing::ApplyStep step, int occurrence, const std::function<void()>& work) {
  const auto run = scan_test::run_in_child([&](int) {
    detail::kill_step = step;
    detail::kill_occurrence = occurrence;
    apply_marker::testing::set_apply_step_hook(detail::kill_at_step);
    work();
  });
  return run.status == -1;
}

}  // namespace corv::apply_test
