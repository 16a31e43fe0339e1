// A driver killed (SIGKILL, as kill -9 does) at every crash point of a Dataset update — the records
// build's steps, each helper and marker write, the backup, each move of the installation, the commit
// and each step of the committed cleanup — or while the next open recovers from such a kill: the
// following `project_open` through the driver opens the project with a ready records database that it
// verified against the receipt, holding exactly the old or exactly the new Dataset, and no
// publication file is left in the control directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/synth/synth.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/records_db/records_db.h"
#include "tests/support/test_support.h"

namespace corv::apply_crash_cli {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string request(std::string_view command, const Value& args) {
  return json::compact(Value{{"command", std::string(command)}, {"args", args}}) + "\n";
}

// A copy of `from` at `to` whose files keep their modification times, so that the copied project's
// scan evidence still matches its logs.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (entry.is_regular_file()) fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  }
}

struct Session {
  int exit_code = -1;          // -1: the driver was killed
  std::vector<Value> answers;  // the answer lines, progress lines left out
};

class ApplyCrashCliTest : public ::testing::Test {
 protected:
  // The old Dataset holds a.csv and b.csv; the update to interrupt excludes b.csv and includes c.csv.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = fs::canonical(scratch_.path());
    project_ = root_ / "project";
    fs::create_directories(project_);
    for (std::uint64_t i = 0; i < 3; ++i) {
      auto written = synth::write_log_file({.seed = 5, .file_index = i, .file_count = 3, .det_rows = 40}, project_);
      ASSERT_TRUE(written);
      fs::rename(project_ / written->file_name, project_ / names_[i]);
      loaded_rows_[names_[i]] = written->loaded_rows;
    }
    const auto first = run(CORV_CORE_BINARY, {rescan(), include({"a.csv", "b.csv"}, true)});
    ASSERT_EQ(first.answers.size(), 3u);
    apply_reviewed(review_id_of(first.answers[2]));
    const auto staged = run(CORV_CORE_BINARY, {include({"b.csv"}, false), include({"c.csv"}, true)});
    ASSERT_EQ(staged.answers.size(), 3u);
    update_ = request("project_sync_apply", Value{{"files_review_id", review_id_of(staged.answers[2])}});
    old_state_ = testing::read_file(control() / "project-state.json");
    template_ = root_ / "template";
    copy_tree(project_, template_);
  }

  fs::path control() const { return project_ / "Corvantiline.project"; }

  static std::string rescan() { return request("files_rescan", Value::object()); }
  static std::string include(const std::vector<std::string>& paths, bool included) {
    return request("files_set_included", Value{{"paths", paths}, {"included", included}});
  }
  static std::string review_id_of(const Value& answer) {
    return answer["ok"]["projection"]["files_review_id"].get<std::string>();
  }
  void apply_reviewed(const std::string& review_id) const {
    const auto applied = run(CORV_CORE_BINARY, {request("project_sync_apply", Value{{"files_review_id", review_id}})});
    ASSERT_EQ(applied.answers.size(), 2u);
    ASSERT_EQ(applied.answers[1]["ok"]["kind"], "applied") << applied.answers[1].dump();
  }

  // One session of `program`: project_open, then `requests`. With `fault_point`, the fault build
  // kills itself at that crash point.
  Session run(const fs::path& program, const std::vector<std::string>& requests,
              std::optional<long> fault_point = std::nullopt) const {
    std::string input = request("project_open", Value{{"path", project_.string()}});
    for (const auto& r : requests) input += r;
    if (fault_point) ::setenv("CORV_FAULT_APPLY_STEP", std::to_string(*fault_point).c_str(), 1);
    const auto process = testing::run_process(program, {"--data-dir", (root_ / "app").string(), "--session"}, input);
    ::unsetenv("CORV_FAULT_APPLY_STEP");
    Session session{process.exit_code, {}};
    std::size_t start = 0;
    for (std::size_t end; (end = process.out.find('\n', start)) != std::string::npos; start = end + 1) {
      auto parsed = json::parse(std::string_view(process.out).substr(start, end - start));
      if (parsed && !parsed->contains("progress")) session.answers.push_back(std::move(*parsed));
    }
    return session;
  }

  // Rows of the nine record tables per loaded path, and the `_project_file` record counts.
  std::map<std::string, std::uint64_t> rows_by_path() const {
    std::map<std::string, std::uint64_t> rows;
    auto db = records_db::RecordsDb::open_read_only(control() / "records.duckdb");
    EXPECT_TRUE(db);
    if (!db) return rows;
    auto lease = db->lease_read_connection("test");
    EXPECT_TRUE(lease);
    std::string sql = "SELECT p.path, CAST(p.record_count AS BIGINT), CAST((0";
    for (const auto& table : records_db::record_table_descriptors()) {
      sql += " + (SELECT count(*) FROM " + records_db::quote_identifier(table.name) +
             " r WHERE r._project_file_id = p._project_file_id)";
    }
    sql += ") AS BIGINT) FROM _project_file p";
    auto result = lease->connection().query(sql);
    EXPECT_TRUE(result);
    if (!result) return rows;
    while (auto chunk = result->next_chunk()) {
      for (std::uint64_t row = 0; row < chunk->size(); ++row) {
        const std::string path(chunk->column(0).text(row));
        const auto counted = static_cast<std::uint64_t>(chunk->column(2).values<std::int64_t>()[row]);
        EXPECT_EQ(static_cast<std::uint64_t>(chunk->column(1).values<std::int64_t>()[row]), counted) << path;
        rows[path] = counted;
      }
    }
    return rows;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(control())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".apply") || name.starts_with(".previous-records") || name.starts_with(".tmp-") ||
          name == "apply-marker.json") {
        names.push_back(name);
      }
    }
    return names;
  }

  // Opens the project through the driver; it must open ready, and hold exactly the old Dataset or
  // exactly the new one. Answers whether it holds the new one.
  bool expect_reopened_old_or_new(const std::string& context) const {
    SCOPED_TRACE(context);
    const auto reopened = run(CORV_CORE_BINARY, {request("load_status", Value::object())});
    EXPECT_EQ(reopened.exit_code, 0);
    if (reopened.answers.size() != 2) {
      ADD_FAILURE() << "the reopen did not answer";
      return false;
    }
    EXPECT_EQ(reopened.answers[0]["ok"]["kind"], "opened") << reopened.answers[0].dump();
    EXPECT_EQ(reopened.answers[0]["ok"]["status"]["records_db_state"], "ready");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    const std::string state_text = testing::read_file(control() / "project-state.json");
    const auto rows = rows_by_path();
    if (state_text == old_state_) {
      EXPECT_EQ(rows, (std::map<std::string, std::uint64_t>{{"a.csv", loaded_rows_.at("a.csv")},
                                                            {"b.csv", loaded_rows_.at("b.csv")}}));
      return false;
    }
    const Value state = Value::parse(state_text);
    EXPECT_EQ(state["registry"]["accepted_files"],
              Value::parse(R"([{"path":"a.csv","included":true},{"path":"b.csv","included":false},)"
                           R"({"path":"c.csv","included":true}])"));
    EXPECT_TRUE(state["staging"]["queued_inclusion_choices_by_path"].empty());
    std::map<std::string, std::uint64_t> receipt;
    for (const auto& result : state["dataset"]["records_build_report"]["file_results"]) {
      receipt[result["path"].get<std::string>()] = result["record_count"].get<std::uint64_t>();
    }
    const std::map<std::string, std::uint64_t> expected{{"a.csv", loaded_rows_.at("a.csv")},
                                                        {"c.csv", loaded_rows_.at("c.csv")}};
    EXPECT_EQ(receipt, expected);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(reopened.answers[1]["ok"]["record_count"], expected.at("a.csv") + expected.at("c.csv"));
    return true;
  }

  testing::ScratchDir scratch_;
  fs::path root_, project_, template_;
  const std::vector<std::string> names_{"a.csv", "b.csv", "c.csv"};
  std::map<std::string, std::uint64_t> loaded_rows_;
  std::string update_;
  std::string old_state_;
};

TEST_F(ApplyCrashCliTest, AKillAtEveryCrashPointOfAnUpdateReopensToTheOldOrTheNewDataset) {
  int kills = 0, new_sides = 0;
  for (long point = 1;; ++point) {
    copy_tree(template_, project_);
    const auto interrupted = run(CORV_CORE_FAULTS_BINARY, {update_}, point);
    if (interrupted.exit_code != -1) {
      ASSERT_EQ(interrupted.answers.size(), 2u);
      EXPECT_EQ(interrupted.answers[1]["ok"]["kind"], "applied") << interrupted.answers[1].dump();
      EXPECT_TRUE(expect_reopened_old_or_new("no kill"));
      break;
    }
    ++kills;
    if (expect_reopened_old_or_new("killed at crash point " + std::to_string(point))) ++new_sides;
  }
  EXPECT_GE(kills, 30);
  EXPECT_GT(new_sides, 0);
  EXPECT_GT(kills - new_sides, 0);
}

TEST_F(ApplyCrashCliTest, AKillWhileTheReopenRecoversIsResolvedByTheNextOpen) {
  // The first crash point that leaves a "replacing" marker: the reopen installs the new side from its
  // intact helpers, copying file by file, and is killed at each of its own crash points.
  const fs::path crashed = root_ / "crashed";
  for (long point = 1;; ++point) {
    copy_tree(template_, project_);
    ASSERT_EQ(run(CORV_CORE_FAULTS_BINARY, {update_}, point).exit_code, -1) << "no replacing marker was left";
    const fs::path marker = control() / "apply-marker.json";
    if (fs::exists(marker) && Value::parse(testing::read_file(marker))["phase"] == "replacing") break;
  }
  copy_tree(project_, crashed);
  int kills = 0;
  for (long reopen_point = 1;; ++reopen_point) {
    copy_tree(crashed, project_);
    const bool killed = run(CORV_CORE_FAULTS_BINARY, {}, reopen_point).exit_code == -1;
    expect_reopened_old_or_new("reopen killed at " + std::to_string(reopen_point));
    if (!killed) break;
    ++kills;
  }
  EXPECT_GE(kills, 8);
}

}  // namespace
}  // namespace corv::apply_crash_cli
