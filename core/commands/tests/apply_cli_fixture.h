#pragma once

// A project folder of generated receiver logs driven through `corvantiline-core --session` for the
// Dataset update: requests in, answers and the progress lines before each answer out, and direct
// reads of the records database the update published.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/synth/synth.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/records_db/records_db.h"
#include "tests/support/test_support.h"

namespace corv::apply_cli {

namespace fs = std::filesystem;
using json::Value;

inline std::string request(std::string_view command, const Value& args = Value()) {
  Value line{{"command", std::string(command)}};
  if (!args.is_null()) line["args"] = args;
  return json::compact(line) + "\n";
}

// One answer line of a session, with the progress messages written before it.
struct Reply {
  std::vector<Value> progress;
  Value line;  // {"ok": ANSWER} or {"error": TEXT}

  const Value& ok() const {
    static const Value none;
    EXPECT_TRUE(line.contains("ok")) << line.dump();
    return line.contains("ok") ? line["ok"] : none;
  }
};

// Rows per record table of one loaded file, read from the records database.
using TableCounts = std::map<std::string, std::uint64_t>;

class ApplyCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = fs::canonical(scratch_.path());
    project_ = root_ / "project";
    fs::create_directories(project_ / "logs");
    for (std::uint64_t i = 0; i < 3; ++i) generated_.push_back(generate(i));
  }

  synth::LogReport generate(std::uint64_t index, std::uint64_t det_rows = 150) const {
    auto report = synth::write_log_file({.seed = 11, .file_index = index, .file_count = 8, .det_rows = det_rows},
                                        project_ / "logs");
    EXPECT_TRUE(report) << report.error().message;
    return *report;
  }
  static std::string key_of(const synth::LogReport& report) { return "logs/" + report.file_name; }
  std::vector<std::string> generated_keys() const {
    std::vector<std::string> keys;
    for (const auto& log : generated_) keys.push_back(key_of(log));
    return keys;
  }

  // The replies of one session of the driver fed `input` (with `prefix` arguments before the driver,
  // e.g. a resource limit), each with the progress messages written before it.
  std::vector<Reply> run_session(const std::string& input, const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> args = prefix;
    fs::path program = CORV_CORE_BINARY;
    if (!prefix.empty()) {
      program = prefix.front();
      args.erase(args.begin());
      args.push_back(CORV_CORE_BINARY);
    }
    for (const std::string& a : {std::string("--data-dir"), (root_ / "app").string(), std::string("--session")}) {
      args.push_back(a);
    }
    const auto run = testing::run_process(program, args, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Reply> replies;
    Reply pending;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      auto parsed = json::parse(std::string_view(run.out).substr(start, end - start));
      EXPECT_TRUE(parsed);
      if (!parsed) continue;
      if (parsed->contains("progress")) {
        pending.progress.push_back((*parsed)["progress"]);
        continue;
      }
      pending.line = std::move(*parsed);
      replies.push_back(std::move(pending));
      pending = Reply{};
    }
    return replies;
  }

  // The requests after a project_open of the project (`mode` "normal" or "repair"), in one session;
  // the answers to them (the open's is checked).
  std::vector<Reply> in_project(const std::vector<std::string>& requests, const std::vector<std::string>& prefix = {},
                                std::string_view mode = "normal") const {
    std::string input = request("project_open", Value{{"path", project_.string()}, {"mode", std::string(mode)}});
    for (const auto& r : requests) input += r;
    auto replies = run_session(input, prefix);
    EXPECT_EQ(replies.size(), requests.size() + 1);
    if (replies.size() != requests.size() + 1) return std::vector<Reply>(requests.size());
    EXPECT_EQ(replies[0].ok()["kind"], "opened") << replies[0].line.dump();
    replies.erase(replies.begin());
    return replies;
  }

  std::string rescan_request() const {
    return request("files_rescan", Value{{"expected_project_root", project_.string()}});
  }
  static std::string set_included_request(const std::vector<std::string>& paths, bool included) {
    return request("files_set_included", Value{{"paths", paths}, {"included", included}});
  }
  static std::string apply_request(Value args) { return request("project_sync_apply", args); }

  // The review id of the Files view as it stands.
  std::string review_id() const {
    return in_project({request("files_list")}).at(0).ok()["projection"]["files_review_id"].get<std::string>();
  }
  // Scans and queues the inclusion of `keys`; the review id after the change.
  std::string scan_and_include(const std::vector<std::string>& keys) const {
    const auto replies = in_project({rescan_request(), set_included_request(keys, true)});
    EXPECT_EQ(replies.at(1).ok()["kind"], "staged") << replies.at(1).line.dump();
    return replies.at(1).ok()["projection"]["files_review_id"].get<std::string>();
  }
  // Applies the reviewed change; the apply's reply.
  Reply apply(const std::string& review_id, Value extra = Value::object()) const {
    extra["files_review_id"] = review_id;
    return in_project({apply_request(extra)}).at(0);
  }

  fs::path control() const { return project_ / "Corvantiline.project"; }
  Value control_json(std::string_view name) const { return Value::parse(testing::read_file(control() / name)); }
  // The file results of the Dataset receipt, by path.
  std::map<std::string, Value> receipt_results() const {
    std::map<std::string, Value> results;
    const Value state = control_json("project-state.json");
    for (const auto& r : state["dataset"]["records_build_report"]["file_results"]) {
      results.emplace(r["path"].get<std::string>(), r);
    }
    return results;
  }
  // What the live records database holds: rows per table per loaded path, and the `_project_file`
  // (path, record_count) rows.
  std::map<std::string, TableCounts> database_rows() const {
    std::map<std::string, TableCounts> rows;
    auto db = records_db::RecordsDb::open_read_only(control() / "records.duckdb");
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    if (!db) return rows;
    auto lease = db->lease_read_connection("test");
    EXPECT_TRUE(lease);
    for (const auto& table : records_db::record_table_descriptors()) {
      const std::string sql = "SELECT p.path || '|' || CAST(count(*) AS VARCHAR) FROM " +
                              records_db::quote_identifier(table.name) +
                              " r JOIN _project_file p USING (_project_file_id) GROUP BY p.path";
      for (const auto& [path, count] : pairs(lease->connection(), sql)) rows[path][std::string(table.name)] = count;
    }
    for (const auto& [path, count] : pairs(lease->connection(),
                                           "SELECT path || '|' || CAST(record_count AS VARCHAR) FROM _project_file")) {
      rows[path]["_project_file.record_count"] = count;
    }
    return rows;
  }
  // The rows of the nine record tables a generated log holds, and their total.
  static TableCounts expected_rows(const synth::LogReport& log) {
    TableCounts counts;
    std::uint64_t total = 0;
    for (const auto& table : records_db::record_table_descriptors()) {
      const auto found = log.record_counts.find(std::string(table.name));
      if (found == log.record_counts.end()) continue;
      counts[std::string(table.name)] = found->second;
      total += found->second;
    }
    counts["_project_file.record_count"] = total;
    return counts;
  }
  // Entries of the control directory a finished publication must not leave behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(control())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".apply") || name.starts_with(".previous-records") || name.starts_with(".tmp-") ||
          name == "apply-marker.json" || name.ends_with(".wal")) {
        names.push_back(name);
      }
    }
    return names;
  }

  testing::ScratchDir scratch_;
  fs::path root_;
  fs::path project_;
  std::vector<synth::LogReport> generated_;

 private:
  static std::vector<std::pair<std::string, std::uint64_t>> pairs(duckdb::Connection& connection,
                                                                  const std::string& sql) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto result = connection.query(sql);
    EXPECT_TRUE(result) << sql;
    if (!result) return out;
    while (auto chunk = result->next_chunk()) {
      const auto column = chunk->column(0);
      for (std::uint64_t row = 0; row < chunk->size(); ++row) {
        const std::string text(column.text(row));
        const auto bar = text.rfind('|');
        out.emplace_back(text.substr(0, bar), std::stoull(text.substr(bar + 1)));
      }
    }
    return out;
  }
};

}  // namespace corv::apply_cli
