#pragma once

// A project folder of generated receiver logs and the real exports, driven through
// `corvantiline-core --session`: requests in, answers and the progress lines before each answer out.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/synth/synth.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "tests/support/test_support.h"

namespace corv::files_cli {

namespace fs = std::filesystem;
using json::Value;

inline std::string request(std::string_view command, const Value& args = Value()) {
  Value line{{"command", std::string(command)}};
  if (!args.is_null()) line["args"] = args;
  return json::compact(line) + "\n";
}

// One answer line of a session, with the progress lines written before it.
struct Reply {
  std::vector<std::string> progress;  // the message texts, exactly as written
  Value line;                         // {"ok": ANSWER} or {"error": TEXT}

  const Value& ok() const {
    static const Value none;
    EXPECT_TRUE(line.contains("ok")) << line.dump();
    return line.contains("ok") ? line["ok"] : none;
  }
  std::string error() const { return line.value("error", std::string()); }
};

struct SessionRun {
  int exit_code = -1;  // -1: the driver was killed
  std::vector<Reply> replies;
};

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

inline const std::vector<std::string> kRealExports = {
    "VR2AR-69_555438-long.csv", "VR2AR-69_555438.csv", "VR2W_109924_20110718_1-vue-export.csv"};
inline constexpr std::string_view kOlderFormatExport = "VR2W_109924_20110718_1-vue-export.csv";

class FilesCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a killed driver must not take the test down with it
    root_ = fs::canonical(scratch_.path());
    project_ = root_ / "project";
    fs::create_directories(project_ / "logs");
    for (std::uint64_t i = 0; i < 3; ++i) generated_.push_back(generate(i, project_ / "logs"));
    for (const auto& name : kRealExports) fs::copy_file(testing::real_fixtures_dir() / name, project_ / name);
    scratch_.write("project/notes.txt", "field notes\n");
    scratch_.write("project/logs/summary.tsv", "a\tb\n");
  }

  // A generated log of the set, written into `dir`.
  synth::LogReport generate(std::uint64_t index, const fs::path& dir, std::uint64_t seed = 11) const {
    auto report = synth::write_log_file({.seed = seed, .file_index = index, .file_count = 8, .det_rows = 120}, dir);
    EXPECT_TRUE(report) << report.error().message;
    return *report;
  }
  std::string key_of(const synth::LogReport& report) const { return "logs/" + report.file_name; }

  // Runs the requests in one session of `binary`.
  SessionRun session(const std::vector<std::string>& requests, const fs::path& binary = CORV_CORE_BINARY) const {
    std::string input;
    for (const auto& r : requests) input += r;
    const auto run = testing::run_process(binary, {"--data-dir", (root_ / "app").string(), "--session"}, input);
    SessionRun result{run.exit_code, {}};
    Reply pending;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view text = std::string_view(run.out).substr(start, end - start);
      constexpr std::string_view kProgress = R"({"progress":)";
      if (text.starts_with(kProgress) && text.ends_with('}')) {
        pending.progress.emplace_back(text.substr(kProgress.size(), text.size() - kProgress.size() - 1));
        continue;
      }
      auto parsed = json::parse(text);
      EXPECT_TRUE(parsed) << text;
      pending.line = parsed ? std::move(*parsed) : Value();
      result.replies.push_back(std::move(pending));
      pending = Reply{};
    }
    return result;
  }

  // The requests after a project_open of the project; the answers to them (the open's is checked).
  std::vector<Reply> in_project(const std::vector<std::string>& requests) const {
    std::vector<std::string> all{open_request()};
    all.insert(all.end(), requests.begin(), requests.end());
    auto run = session(all);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.replies.size(), all.size());
    if (run.replies.size() != all.size()) return std::vector<Reply>(requests.size());
    EXPECT_EQ(run.replies[0].ok()["kind"], "opened") << run.replies[0].line.dump();
    run.replies.erase(run.replies.begin());
    return std::move(run.replies);
  }
  Reply one_in_project(const std::string& request_line) const { return in_project({request_line}).at(0); }

  std::string open_request() const { return request("project_open", Value{{"path", project_.string()}}); }
  std::string rescan_request() const {
    return request("files_rescan", Value{{"expected_project_root", project_.string()}});
  }
  static std::string set_included_request(const std::vector<std::string>& paths, bool included) {
    return request("files_set_included", Value{{"paths", paths}, {"included", included}});
  }

  fs::path control() const { return project_ / "Corvantiline.project"; }
  std::string control_text(std::string_view name) const {
    const fs::path path = control() / name;
    return fs::exists(path) ? testing::read_file(path) : std::string("<missing>");
  }
  Value control_json(std::string_view name) const { return Value::parse(testing::read_file(control() / name)); }

  static std::map<std::string, Value> rows_by_path(const Value& projection) {
    std::map<std::string, Value> rows;
    for (const auto& row : projection["rows"]) rows.emplace(row["path"].get<std::string>(), row);
    return rows;
  }
  static Value without_id(Value projection) {
    projection.erase("files_review_id");
    return projection;
  }

  testing::ScratchDir scratch_;
  fs::path root_;
  fs::path project_;
  std::vector<synth::LogReport> generated_;
};

}  // namespace corv::files_cli
