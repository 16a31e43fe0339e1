// The session commands end to end through the headless driver: project open, close and status,
// the writer lock across processes, refused control directories, settings and project history.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corv::json::Value;
using corv::testing::read_file;

// Builds one request line. Null arguments leave the args key out altogether, while an empty object
// is sent as {}, and the driver answers the two differently. The newline ends the request, so
// lines can be joined into one input.
std::string request(std::string_view command, const Value& args = Value()) {
  Value line{{"command", std::string(command)}};
  if (!args.is_null()) line["args"] = args;
  return corv::json::compact(line) + "\n";
}

// A driver in session mode that stays alive between requests. With `discard_answers` its answers
// go nowhere, so requests can be streamed without reading them.
class SessionProcess {
 public:
  // Starts the driver with its input and output on pipes. Close-on-exec keeps the original pipe
  // ends out of the driver and of other programs started meanwhile; the copies that dup2 makes on
  // 0, 1 and 2 stay open across exec. If a pipe cannot be made, pid_ stays -1 and there is no
  // process to kill.
  explicit SessionProcess(const fs::path& data_dir, bool discard_answers = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(discard_answers ? devnull : out[1], 1);
      ::dup2(devnull, 2);
      // The string must outlive the execl call, which takes a pointer into it.
      const std::string dir = data_dir.string();
      ::execl(CORV_CORE_BINARY, CORV_CORE_BINARY, "--data-dir", dir.c_str(), "--session", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed the child's ends. If it kept them, reading would not reach end of
    // file and writing would not fail after the driver's death.
    to_child_ = in[1];
    from_child_ = ::fdopen(out[0], "r");
  }
  // A copy would kill the same process and close the same pipes a second time.
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;
  // The driver is killed, not asked to finish, so a test that needs an orderly close has to
  // request it first.
  ~SessionProcess() {
    kill();
    close_pipes();
  }

  // The driver's pid while it runs.
  pid_t pid() const { return pid_; }

  // Sends one request and reads its answer line.
  Value ask(std::string_view command, const Value& args = Value()) {
    // Answers are matched to requests by order alone. An earlier send whose answer was not read
    // would shift the answers that follow by one.
    send(command, args);
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&line, &capacity, from_child_);
    // getline gives -1 at end of file, so a driver that has gone yields a null value. A line that
    // does arrive must be valid JSON, since the parse result is used unchecked.
    Value answer = length > 0 ? *corv::json::parse(std::string_view(line, static_cast<std::size_t>(length))) : Value();
    std::free(line);
    return answer;
  }
  // False once the driver has gone (the pipe is broken).
  bool send(std::string_view command, const Value& args = Value()) {
    const std::string text = request(command, args);
    // A short write counts as failure too. The write blocks while the pipe is full, so a caller
    // streaming requests waits for the driver to read or to die.
    return ::write(to_child_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void kill() {
    // Makes a second call do nothing, as when a test kills the driver and the destructor follows.
    // It also guards the signal: kill with pid -1 would reach every process the user may signal,
    // and with 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once waited for, the pid may be given to another process, so it must not be kept. The wait
    // also means that the driver has ended when this returns.
    pid_ = -1;
  }
  // Each handle is swapped for its empty value as it is closed, so calling this again closes
  // nothing twice.
  void close_pipes() {
    if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
    if (from_child_) std::fclose(std::exchange(from_child_, nullptr));
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::FILE* from_child_ = nullptr;
};

// Gives each test its own scratch root, with the application data and the project folders side by
// side below it. Tests talk to the driver through whole sessions run to their end, or through a
// SessionProcess when it has to stay alive between requests.
class SessionCli : public ::testing::Test {
 protected:
  // Expected paths are compared as text with paths the driver reports. Were the temporary
  // directory reached through a symbolic link, an unresolved root would not match them.
  void SetUp() override { root_ = fs::canonical(scratch_.path()); }

  fs::path app_dir() const { return root_ / "app"; }
  // Creates the folder if needed and returns its path; an existing folder keeps its contents.
  fs::path folder(const std::string& name) const {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  // Runs the requests in one fresh session and answers one line each.
  std::vector<Value> session(const std::vector<std::string>& requests, const fs::path& data_dir = {}) const {
    // The whole input is handed over at once and the driver is expected to exit with 0 at its end.
    // An open project therefore lasts from one request to the next within a call, but not into the
    // next call.
    std::string input;
    for (const auto& r : requests) input += r;
    const auto run = corv::testing::run_process(
        CORV_CORE_BINARY, {"--data-dir", (data_dir.empty() ? app_dir() : data_dir).string(), "--session"}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Value> answers;
    std::size_t start = 0;
    // Cuts the output at newlines; text after the last newline is not taken as an answer and then
    // shows up as a wrong count.
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      answers.push_back(*corv::json::parse(std::string_view(run.out).substr(start, end - start)));
    }
    EXPECT_EQ(answers.size(), requests.size()) << run.out;
    return answers;
  }
  Value one(std::string_view command, const Value& args = Value()) const {
    // at throws when there is no answer, which fails the test instead of reading past the end.
    return session({request(command, args)}).at(0);
  }
  static Value open_args(const fs::path& path) { return Value{{"path", path.string()}}; }

  corv::testing::ScratchDir scratch_;
  fs::path root_;
};

TEST_F(SessionCli, StatusBeforeAnyOpen) {
  const auto run = corv::testing::run_process(CORV_CORE_BINARY, {"--data-dir", app_dir().string(), "--session"},
                                              request("project_status"));
  // The line is compared as text, so key order and spacing count as well. With no project open
  // there is no records_build_id key, unlike in the status of an open project.
  EXPECT_EQ(run.out,
            R"({"ok":{"accepted_project_revision":null,"data_dir":null,"dataset_queries_enabled":false,)"
            R"("project_path":null,"records_db_path":null,"records_db_recovery_reason":null,"records_db_state":"closed",)"
            R"("repair_mode":false}})"
            "\n");
}

// Opens, asks, closes and asks again in one session, so the answers to open and close can be held
// against the status that follows each. The folder name has a space in it to take the path through
// unchanged.
TEST_F(SessionCli, NewFolderGetsItsControlDirectory) {
  const fs::path project = folder("survey 2024");
  const fs::path control = project / "Corvantiline.project";
  const auto answers = session({request("project_open", open_args(project)), request("project_status"),
                                request("project_close"), request("project_status")});
  const Value& opened = answers[0]["ok"];
  ASSERT_EQ(opened["kind"], "opened") << answers[0].dump();
  const Value expected_status{{"accepted_project_revision", "project-rev-initial"},
                              {"data_dir", control.string()},
                              {"dataset_queries_enabled", true},
                              {"project_path", project.string()},
                              {"records_build_id", "records-build-initial"},
                              {"records_db_path", (control / "records.duckdb").string()},
                              {"records_db_recovery_reason", nullptr},
                              {"records_db_state", "ready"},
                              {"repair_mode", false}};
  EXPECT_EQ(opened["status"], expected_status);
  EXPECT_EQ(answers[1]["ok"], expected_status);
  EXPECT_EQ(answers[2]["ok"], answers[3]["ok"]);
  EXPECT_EQ(answers[3]["ok"]["records_db_state"], "closed");

  const std::string state = read_file(control / "project-state.json");
  std::smatch time;
  // The time is the one part that cannot be known beforehand. It is captured here and put into the
  // expected text for both applied_at and built_at, so the two must be equal. The match points
  // into state, which has to stay alive and unchanged.
  ASSERT_TRUE(std::regex_search(state, time, std::regex("\"applied_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"")));
  EXPECT_EQ(state, R"({
  "schema_version": 1,
  "accepted_project_revision": "project-rev-initial",
  "registry": {
    "accepted_files": []
  },
  "staging": {
    "queued_inclusion_choices_by_path": {}
  },
  "dataset": {
    "records_build_id": "records-build-initial",
    "applied_at": ")" + time[1].str() + R"(",
    "built_at": ")" + time[1].str() + R"(",
    "parser_identity": {
      "type": "corvantiline-fcsv",
      "version": "0.8.7"
    },
    "ingestion_engine_identity": {
      "type": "corvantiline-duckdb-ingester",
      "version": "0.8.7"
    },
    "records_build_report": {
      "file_results": [],
      "summary": {
        "attempted_file_count": 0,
        "loaded_file_count": 0,
        "failed_file_count": 0,
        "record_count": 0
      }
    },
    "accepted_scan_evidence_by_path": {}
  }
})");
  EXPECT_EQ(read_file(control / "scan-cache.json"), "{\n  \"schema_version\": 1,\n  \"file_observations_by_path\": {}\n}");
  EXPECT_TRUE(fs::is_regular_file(control / "records.duckdb"));
  // Files are looked for by the marks of unfinished writing, a .tmp- prefix or an .initializing
  // suffix, so leftovers at any depth of the project are found.
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tmp-") || name.ends_with(".initializing")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(app_dir() / "records.duckdb"));
}

// A second process is tried against the holder at each stage: while the project is held, after a
// close with the holder still running, and after the holder is killed.
TEST_F(SessionCli, TheWriterLockKeepsOtherProcessesOutUntilCloseOrCrash) {
  const fs::path project = folder("p");
  SessionProcess holder(app_dir());
  ASSERT_EQ(holder.ask("project_open", open_args(project))["ok"]["kind"], "opened");

  // Being locked out is a regular outcome under ok with its own kind, not an error.
  const Value already{{"kind", "project_already_open"}, {"project_path", project.string()}};
  EXPECT_EQ(one("project_open", open_args(project))["ok"], already);

  ASSERT_EQ(holder.ask("project_close")["ok"]["records_db_state"], "closed");
  // The other session closes the project again and ends, so that the holder can take it back in
  // the next step.
  const auto reopened = session({request("project_open", open_args(project)), request("project_close")});
  EXPECT_EQ(reopened[0]["ok"]["kind"], "opened");

  ASSERT_EQ(holder.ask("project_open", open_args(project))["ok"]["kind"], "opened");
  EXPECT_EQ(one("project_open", open_args(project))["ok"], already);
  holder.kill();  // kill -9 while holding the project
  // SIGKILL leaves the holder no chance to release anything, and kill has waited for its end, so
  // this open succeeds only if the lock goes away with the process.
  EXPECT_EQ(one("project_open", open_args(project))["ok"]["kind"], "opened");
}

// Each case starts from a control directory the driver made itself, damages it in one way, and
// expects a refusal with a given code that leaves the folder as it was found.
TEST_F(SessionCli, RefusedControlDirectoriesStayAsTheyWere) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& control);
    const char* code;
    const char* message_start;
  };
  // The malformed text is 21 characters long and stops after the comma, hence column 21 in its
  // message. The expected messages are only beginnings: what follows the last word is not
  // compared.
  const Case cases[] = {
      {"malformed",
       [](const fs::path& c) { std::ofstream(c / "project-state.json", std::ios::trunc) << "{\"schema_version\": 1,"; },
       "project_state_malformed_json", "malformed_json: EOF while parsing a value at line 1 column 21 at "},
      {"unknown field",
       [](const fs::path& c) {
         // The text is read before the stream is opened, because opening with trunc empties the
         // file. substr(1) drops the old opening brace, as the new text brings its own.
         std::string text = read_file(c / "project-state.json");
         std::ofstream(c / "project-state.json", std::ios::trunc) << "{\"extra\": true," << text.substr(1);
       },
       "project_state_registry_invalid", "invalid_json_shape: project-state contains unknown top-level field \"extra\" at "},
      {"schema version",
       [](const fs::path& c) {
         std::string text = read_file(c / "project-state.json");
         // 19 is the length of "schema_version": 1 with its quotes, so just the number changes. If
         // the text were not found, replace would throw and fail the test.
         text.replace(text.find("\"schema_version\": 1"), 19, "\"schema_version\": 7");
         std::ofstream(c / "project-state.json", std::ios::trunc) << text;
       },
       "project_state_unsupported_schema", "unsupported_project_schema: unsupported project-state schema version 7 at "},
      {"truncated",
       [](const fs::path& c) {
         std::string text = read_file(c / "project-state.json");
         // Where half the file ends depends on its length, so the expected message stops before it
         // says what was being parsed.
         std::ofstream(c / "project-state.json", std::ios::trunc) << text.substr(0, text.size() / 2);
       },
       "project_state_malformed_json", "malformed_json: EOF while parsing "},
      {"legacy",
       [](const fs::path& c) {
         // Only the older registry file is left; with project-state.json still present this would
         // not be the layout the case is about.
         fs::remove(c / "project-state.json");
         std::ofstream(c / "project-file-registry.json") << "{}";
       },
       "incompatible_pre_merge_layout",
       "incompatible_pre_merge_layout: Corvantiline.project contains transient pre-v1 split project files and no "
       "valid target project-state.json at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = folder(c.name);
    const fs::path control = project / "Corvantiline.project";
    // The close matters as well as the open: the control directory must be complete and unheld
    // before it is damaged.
    ASSERT_EQ(session({request("project_open", open_args(project)), request("project_close")})[0]["ok"]["kind"],
              "opened");
    c.damage(control);
    // Taken after the damage, so the later comparison shows that the refused open neither repaired
    // nor added files.
    const auto before = corv::testing::snapshot(project);
    const Value answer = one("project_open", open_args(project));
    const Value& outcome = answer["ok"];
    EXPECT_EQ(outcome["kind"], "project_control_failure") << answer.dump();
    EXPECT_EQ(outcome["project_path"], project.string());
    EXPECT_EQ(outcome["data_dir"], control.string());
    EXPECT_EQ(outcome["reason"]["code"], c.code);
    EXPECT_TRUE(outcome["reason"]["message"].get<std::string>().starts_with(c.message_start)) << answer.dump();
    EXPECT_EQ(corv::testing::snapshot(project), before);
    EXPECT_EQ(one("project_status")["ok"]["project_path"], nullptr);
  }
}

TEST_F(SessionCli, BadFoldersAndArgumentsAreRefused) {
  std::ofstream(root_ / "a-file") << "x";
  // The requests share one session, so each later answer also shows that a refusal does not end
  // the session.
  const auto answers = session({
      request("project_open", open_args(root_ / "missing")),
      request("project_open", open_args(root_ / "a-file")),
      request("project_open", Value::object()),
      request("project_open", Value{{"path", root_.string()}, {"mode", "Repair"}}),
      request("project_open"),
      request("settings_set", Value{{"settings", {{"theme", "blue"}}}}),
      request("settings_set", Value{{"settings", nullptr}}),
      request("settings_set", Value::array()),
  });
  // MISSING and FILE stand for paths known only at run time and are replaced below. The entries
  // follow the order of the requests. A request without args is read as null, an empty object
  // lacks its path, and an empty array is taken as a list of fields with none in it.
  const char* expected[] = {
      "invalid args: project_open: MISSING is not an accessible folder: No such file or directory",
      "invalid args: project_open: FILE is not a folder",
      "invalid args: project_open: missing field `path`",
      "invalid args: project_open: unknown variant `Repair`, expected `normal` or `repair`",
      "invalid args: project_open: invalid type: null, expected struct Args",
      "invalid args: settings_set: unknown variant `blue`, expected one of `light`, `dark`, `system`",
      "invalid args: settings_set: invalid type: null, expected struct UiPreferences",
      "invalid args: settings_set: invalid length 0, expected struct Args with 1 element",
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::string text = expected[i];
    if (auto at = text.find("MISSING"); at != std::string::npos) text.replace(at, 7, (root_ / "missing").string());
    if (auto at = text.find("FILE"); at != std::string::npos) text.replace(at, 4, (root_ / "a-file").string());
    EXPECT_EQ(answers[i], (Value{{"error", text}})) << i;
  }
  // The refused settings were turned away before anything was saved.
  EXPECT_FALSE(fs::exists(app_dir() / "ui-preferences.json"));
}

TEST_F(SessionCli, FolderWhereNothingCanBeCreated) {
  // The kernel's own file system refuses new files even to root, which a directory with its write
  // permission removed would not. It exists only on some systems, hence the skip.
  const fs::path sysfs = "/sys/kernel";
  if (!fs::is_directory(sysfs)) GTEST_SKIP() << "no " << sysfs;
  const Value outcome = one("project_open", open_args(sysfs))["ok"];
  EXPECT_EQ(outcome["kind"], "project_control_failure");
  EXPECT_EQ(outcome["reason"]["code"], "internal");
  EXPECT_TRUE(outcome["reason"]["message"].get<std::string>().starts_with(
      "internal error: unsupported_filesystem: cannot acquire project lock: "))
      << outcome.dump();
  EXPECT_FALSE(fs::exists(sysfs / "Corvantiline.project"));
  EXPECT_EQ(one("project_status")["ok"]["records_db_state"], "closed");
}

// Follows the settings file through its states: absent, saved, and corrupt. Saving and reading
// treat odd values differently, so the answer to the save and the answer to the next read are
// checked apart.
TEST_F(SessionCli, SettingsRoundTripWithLenientReadBackAndQuarantine) {
  const Value defaults = one("settings_get")["ok"];
  EXPECT_EQ(defaults["recovery"], nullptr);
  EXPECT_EQ(defaults["settings"]["theme"], "system");
  EXPECT_EQ(defaults["settings"]["records"]["point_mode_boundary_micros"], 600000000);
  // Asking for settings gives the defaults without writing them to a file.
  EXPECT_FALSE(fs::exists(app_dir() / "ui-preferences.json"));

  // The values are odd on purpose: a theme in its map form, a boundary of 5, a range that does not
  // survive, ids with spaces, a repeat and an empty one, and an unknown key.
  Value settings{{"theme", {{"dark", nullptr}}},
                 {"active_tab", "records"},
                 {"files", {{"column_widths", {{"status", 90}, {"file_name", 240}}}, {"sort_column", "filename"}}},
                 {"records",
                  {{"point_mode_boundary_micros", 5},
                   {"selected_range_micros", {{"start", 0}, {"end", 999999}}},
                   {"transmitter_id_scope", {{"mode", "criteria"}, {"criteria", {{"specific_ids", {" A1 ", "A1", ""}}}}}},
                   {"diagnostic_serial", ""}}},
                 {"unknown", 1}};
  const auto answers = session({request("settings_set", Value{{"settings", settings}}), request("settings_get")});
  const Value& saved = answers[0]["ok"];
  EXPECT_EQ(saved["theme"], "dark");
  // The range from 0 to 999999 is already gone in the answer to the save, while the boundary and
  // the ids are still as they were given.
  EXPECT_EQ(saved["records"]["selected_range_micros"], nullptr);
  EXPECT_EQ(saved["records"]["point_mode_boundary_micros"], 5);
  EXPECT_EQ(saved["records"]["transmitter_id_scope"]["criteria"]["specific_ids"], (Value{" A1 ", "A1", ""}));
  EXPECT_FALSE(saved.contains("unknown"));
  const Value& read_back = answers[1]["ok"];
  EXPECT_EQ(read_back["recovery"], nullptr);
  // Reading back differs from the save in two places: the boundary 5 returns to its default of
  // 600000000, and the ids " A1 ", "A1" and "" become the one id A1 by trimming, dropping the
  // empty one and removing the repeat.
  Value expected = saved;
  expected["records"]["point_mode_boundary_micros"] = 600000000;
  expected["records"]["transmitter_id_scope"]["criteria"]["specific_ids"] = Value{"A1"};
  EXPECT_EQ(read_back["settings"], expected);
  EXPECT_TRUE(read_file(app_dir() / "ui-preferences.json").starts_with("{\n  \"version\": 1,\n  \"theme\": \"dark\","));

  // This text is 10 characters long with its last space, which gives column 10 in the reason
  // below.
  std::ofstream(app_dir() / "ui-preferences.json", std::ios::trunc) << "{\"theme\": ";
  const Value recovered = one("settings_get")["ok"];
  EXPECT_EQ(recovered["settings"], defaults["settings"]);
  EXPECT_EQ(recovered["recovery"]["kind"], "corrupt_json");
  EXPECT_EQ(recovered["recovery"]["reason"], "parse error: EOF while parsing a value at line 1 column 10");
  // The broken file is moved aside within the same directory with its bytes kept, and nothing is
  // left under the old name.
  const fs::path quarantined = recovered["recovery"]["quarantined_to"].get<std::string>();
  EXPECT_EQ(quarantined.parent_path(), app_dir());
  EXPECT_EQ(read_file(quarantined), "{\"theme\": ");
  EXPECT_FALSE(fs::exists(app_dir() / "ui-preferences.json"));
}

TEST_F(SessionCli, HistoryKeepsEightNewestFirstWithoutRepeats) {
  std::vector<std::string> requests;
  std::vector<fs::path> projects;
  for (int i = 0; i < 10; ++i) {
    projects.push_back(folder("p" + std::to_string(i)));
    requests.push_back(request("project_open", open_args(projects.back())));
  }
  // Opening through the link must count as p3 itself, which moves the existing entry to the front
  // instead of adding a new one.
  fs::create_directory_symlink(projects[3], root_ / "link-to-p3");
  requests.push_back(request("project_open", open_args(root_ / "link-to-p3")));
  requests.push_back(request("project_history_get"));
  requests.push_back(request("project_close"));
  requests.push_back(request("project_history_get"));
  const auto answers = session(requests);
  Value recent = Value::array();
  // After ten opens the eight kept are 9, 8, 7, 6, 5, 4, 3, 2. Opening p3 again takes it out of
  // its place and puts it first, so p2 stays in the list.
  for (int i : {3, 9, 8, 7, 6, 5, 4, 2}) recent.push_back(projects[static_cast<std::size_t>(i)].string());
  // Requests 0 to 9 open the folders and 10 opens the link, so 11 and 13 are the two history
  // answers, before and after the close. Closing clears the current project but leaves the recent
  // ones.
  EXPECT_EQ(answers[11]["ok"], (Value{{"current_project", projects[3].string()}, {"recent_projects", recent}, {"version", 1}}));
  EXPECT_EQ(answers[13]["ok"], (Value{{"current_project", nullptr}, {"recent_projects", recent}, {"version", 1}}));

  // Only the control directory goes, the folder itself stays; that is enough for p9, at index 1,
  // to drop out. The new session also shows that the history outlives the process.
  fs::remove_all(projects[9] / "Corvantiline.project");
  recent.erase(1);
  EXPECT_EQ(one("project_history_get")["ok"]["recent_projects"], recent);
}

TEST_F(SessionCli, KilledWritersLeaveWholeDocuments) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a killed driver fails instead
  // A fixed seed repeats the same delays in each run, though the point the driver has reached by
  // then still varies.
  std::mt19937 random(12345);
  // Each theme has its own filter length, 4000 or 6000 characters, so a document mixed from two
  // saves would show as a theme with the wrong length.
  const Value dark{{"settings", {{"theme", "dark"}, {"files", {{"filter", std::string(4000, 'd')}}}}}};
  const Value light{{"settings", {{"theme", "light"}, {"files", {{"filter", std::string(6000, 'l')}}}}}};
  // One whole document is in place before the first kill, so from here on each read must find dark
  // or light and not the default theme.
  ASSERT_TRUE(one("settings_set", dark).contains("ok"));
  for (int round = 0; round < 8; ++round) {
    const fs::path project = folder("p" + std::to_string(round));
    {
      // Nobody reads the answers of this driver. Were they sent to the pipe, it would fill up and
      // the driver would stop taking requests.
      SessionProcess writer(app_dir(), true);
      // Declared after the writer, so at the end of the block the thread is joined before the
      // writer and its pipe are destroyed. The kill lets it finish: the pipe breaks, send returns
      // false and the loop ends.
      std::jthread requests([&] {
        writer.send("project_open", open_args(project));
        for (int i = 0; i < 2000 && writer.send("settings_set", i % 2 ? dark : light); ++i) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 80)(random)));
      writer.kill();  // SIGKILL, somewhere in the middle of opening or saving
    }
    // A fresh session reads what the killed driver left behind, both the settings and a project
    // that may have been only partly set up.
    const auto answers = session({request("settings_get"), request("project_open", open_args(project))});
    const Value& settings = answers[0]["ok"];
    // A recovery entry here would mean that the saved file was found broken.
    EXPECT_EQ(settings["recovery"], nullptr) << round;
    const auto theme = settings["settings"]["theme"].get<std::string>();
    EXPECT_TRUE(theme == "dark" || theme == "light") << theme;
    EXPECT_EQ(settings["settings"]["files"]["filter"].get<std::string>().size(), theme == "dark" ? 4000u : 6000u);
    EXPECT_EQ(answers[1]["ok"]["kind"], "opened") << round << ": " << answers[1].dump();
  }
}

}  // namespace
