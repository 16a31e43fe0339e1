/*
 * Drives commands through services whose log clock is made by hand, so that how long an operation
 * seems to take is chosen by the test. Each runner case builds its services on a fresh directory,
 * executes commands, then reads back the JSON lines the operation log left there and compares them
 * with the answers. The table cases walk the rows of the command table and hold lookup, argument
 * and mutation rules against them. The lock case holds a guard while an exception passes and then
 * asks for the lock again. Services that share a directory would mix their records, so comparisons
 * use one directory per services object.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/commands/dispatch.h"
#include "core/commands/payload_index.h"
#include "core/commands/runner.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"

namespace corv::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Owns one directory for the length of a test. The process id keeps parallel test processes apart,
// and the counter keeps apart several instances in one process.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("corv-runner-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    // A directory left by an earlier process with the same pid would bring old log lines into the
    // counts, so it is cleared first.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Services whose operation log sees every operation take exactly `step`.
std::shared_ptr<backend_session::BackendServices> services_with_step(const fs::path& dir,
                                                                     std::chrono::milliseconds step) {
  // The counter is shared because the clock function may be copied; copies must go on counting
  // from one place.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  operation_log::OperationLogClocks clocks;
  // Each reading is one step later than the last: with a step of 100 ms the readings are 0, 100
  // and 200 ms, so a start and an end reading taken in turn differ by 100 ms. A step of 0 makes
  // them equal.
  clocks.monotonic = [ticks, step] {
    return std::chrono::steady_clock::time_point{} + step * ticks->fetch_add(1);
  };
  // log_lines reads from this same path below the directory, so the two must change together.
  auto log = operation_log::OperationLog::create(operation_log::default_config(dir / "logs" / "operations"),
                                                 std::move(clocks));
  return std::make_shared<backend_session::BackendServices>(dir, "test", std::move(log));
}

// Gives one value per log line. When the log file does not exist the stream fails to open, the
// loop does not run and the result is empty, which is what a test for no records relies on.
std::vector<Value> log_lines(const fs::path& dir) {
  std::vector<Value> lines;
  std::ifstream in(dir / "logs" / "operations" / "current.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(Value::parse(line));
  return lines;
}

// A repeated name makes insert report false. A row has an empty argument record exactly when a
// call without a value is a normal call, so the two columns must be edited together.
TEST(CommandTable, NamesAreUniqueAndMatchedExactly) {
  std::set<std::string_view> names;
  for (const auto& row : kCommandPayloads) {
    EXPECT_TRUE(names.insert(row.command).second) << row.command;
    EXPECT_EQ(find_command(row.command)->command, row.command);
    EXPECT_EQ(row.argument_record.empty(), row.no_value == NoValue::normal_call) << row.command;
  }
  // Lookup folds no case and trims no spaces: a capital letter or one trailing space is enough to
  // miss.
  for (std::string_view near_miss : {"Project_open", "logs_inspect", "detail_matrix_row", "", "project_open "}) {
    EXPECT_FALSE(find_command(near_miss)) << near_miss;
  }
}

// The display form puts a prefix before the text, except for blocked, whose text stands alone. The
// debug form quotes the text and escapes the quotes inside it, so x: "q" gains backslashes.
TEST(CommandError, DisplayAndDebugForms) {
  struct Case {
    CommandError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CommandError::unknown_command("nope"), "unknown command: nope", "UnknownCommand(\"nope\")"},
      {CommandError::invalid_args("project_open: missing field `path`"),
       "invalid args: project_open: missing field `path`", "InvalidArgs(\"project_open: missing field `path`\")"},
      {CommandError::blocked("files_list requires an open project folder."),
       "files_list requires an open project folder.", "Blocked(\"files_list requires an open project folder.\")"},
      {CommandError::internal("x: \"q\""), "internal error: x: \"q\"", "Internal(\"x: \\\"q\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Runner, MutatingCommandsAreExactlyTheNine) {
  const std::set<std::string_view> mutating{"project_open", "project_close", "project_sync_apply",
                                            "files_rescan", "files_set_included", "settings_set",
                                            "metadata_set", "metadata_import_tag_sheet",
                                            "metadata_find_devices_from_logs"};
  // Walking the whole table checks both directions for its rows: a new mutating command must be
  // added to the set above, and a reading command must not be reported as mutating.
  for (const auto& row : kCommandPayloads) {
    EXPECT_EQ(is_mutating_command(row.command), mutating.contains(row.command)) << row.command;
  }
  EXPECT_FALSE(is_mutating_command("no_such_command"));
}

// The summary tells the shape of an answer and not its contents: a length for arrays, key names
// for objects, and just the kind for the rest. Keys come out sorted, so status, kind is summed up
// as kind, status.
TEST(Runner, ResultSummary) {
  struct Case {
    Value answer;
    Value summary;
  };
  const std::vector<Case> cases = {
      {Value(), {{"result_kind", "null"}}},
      {Value::array(), {{"result_kind", "array"}, {"result_len", 0}}},
      {Value{1, 2, 3}, {{"result_kind", "array"}, {"result_len", 3}}},
      {Value::object(), {{"result_kind", "object"}, {"result_keys", Value::array()}}},
      {Value{{"status", 1}, {"kind", "opened"}}, {{"result_kind", "object"}, {"result_keys", {"kind", "status"}}}},
      {Value("text"), {{"result_kind", "scalar"}}},
      {Value(false), {{"result_kind", "scalar"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(result_summary(c.answer), c.summary) << c.answer.dump();
}

// The same failure leaves no record at a 2 ms step and one record at 100 ms, so for a command that
// does not mutate, failing alone is not enough to be logged.
TEST(Runner, UnknownCommandIsAnsweredAndLoggedOnlyWhenSlow) {
  TempDir fast_dir;
  auto fast = services_with_step(fast_dir.path(), std::chrono::milliseconds(2));
  auto result = execute_command(*fast, "no_such_command", Value::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "unknown command: no_such_command");
  EXPECT_TRUE(log_lines(fast_dir.path()).empty());

  TempDir slow_dir;
  auto slow = services_with_step(slow_dir.path(), std::chrono::milliseconds(100));
  ASSERT_FALSE(execute_command(*slow, "no_such_command", std::nullopt));
  const auto lines = log_lines(slow_dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "command.no_such_command");
  EXPECT_EQ(lines[0]["outcome"], "failure");
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "unknown command: no_such_command");
  EXPECT_EQ(lines[0]["payload"], (Value{{"command", "no_such_command"}}));
  EXPECT_EQ(lines[0]["runtime"], "test");
  // These services have had no project opened, and the key is then left out of the record instead
  // of being written as null.
  EXPECT_FALSE(lines[0].contains("project_root"));
}

// With a step of 0 the operation is as fast as it can be, so the record is there because the
// command mutates and not because it was slow. Leaving out the arguments makes it fail.
TEST(Runner, MutatingCommandIsAlwaysLoggedWithItsErrorText) {
  TempDir dir;
  auto services = services_with_step(dir.path(), std::chrono::milliseconds(0));
  auto result = execute_command(*services, "project_open", std::nullopt);
  ASSERT_FALSE(result);
  const auto lines = log_lines(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "command.project_open");
  EXPECT_EQ(lines[0]["duration_ms"], 0.0);
  EXPECT_EQ(lines[0]["error"], result.error().display());
  EXPECT_EQ(lines[0]["payload"], (Value{{"command", "project_open"}}));
}

TEST(Runner, AnswerIsUnchangedWhenTheLogCannotBeWritten) {
  TempDir dir;
  // A file where the log directory should be: every record is dropped.
  std::ofstream(dir.path() / "logs") << "not a directory";
  // 500 ms is well above the 100 ms that got this command logged before, so a record is really
  // attempted and lost.
  auto services = services_with_step(dir.path(), std::chrono::milliseconds(500));
  auto result = execute_command(*services, "no_such_command", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CommandError::unknown_command("no_such_command"));
}

// The text the transports carry is the compact text of the value answer, and the log records the
// same outcome and summary either way.
TEST(Runner, TextAnswersAreTheValueAnswersTextWithTheSameLogRecord) {
  struct Case {
    const char* command;
    std::optional<Value> args;
  };
  const Case cases[] = {
      {"load_status", std::nullopt},
      {"project_status", std::nullopt},
      {"settings_get", Value::object()},
      {"files_list", Value::object()},
      {"det_window", Value{{"start_ms", 0}}},
      {"detail_matrix", Value::object()},
      {"records_map", Value::object()},
      {"project_open", Value{{"path", 5}}},
      {"no_such_command", std::nullopt},
  };
  // Separate directories keep the two logs apart, so that line i of one can be compared with line
  // i of the other.
  TempDir value_dir;
  TempDir text_dir;
  auto by_value = services_with_step(value_dir.path(), std::chrono::milliseconds(100));
  auto by_text = services_with_step(text_dir.path(), std::chrono::milliseconds(100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto value = execute_command(*by_value, c.command, c.args);
    auto text = execute_command_text(*by_text, c.command, c.args);
    ASSERT_EQ(value.has_value(), text.has_value());
    if (value) {
      EXPECT_EQ(*text, json::compact(*value));
    } else {
      EXPECT_EQ(text.error(), value.error());
    }
  }
  const auto value_lines = log_lines(value_dir.path());
  const auto text_lines = log_lines(text_dir.path());
  ASSERT_EQ(value_lines.size(), text_lines.size());
  for (std::size_t i = 0; i < value_lines.size(); ++i) {
    // Only fields that must agree are compared. A key absent from a record reads as null, so a
    // field missing on both sides counts as equal.
    for (const char* key : {"operation", "outcome", "level", "error", "payload"}) {
      EXPECT_EQ(value_lines[i].value(key, Value()), text_lines[i].value(key, Value())) << key << " of " << i;
    }
  }
}

// Arguments handed over as text must give the same errors and answers as parsed ones. Text that
// does not parse is reported as invalid arguments of the command, with the parser's own message at
// the end.
TEST(Runner, ArgumentsGivenAsText) {
  TempDir dir;
  auto services = services_with_step(dir.path(), std::chrono::milliseconds(0));
  auto parsed = execute_command(*services, "project_open", Value{{"path", 5}});
  auto as_text = execute_command_text_args(*services, "project_open", std::optional<std::string_view>(R"({"path":5})"));
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error(), parsed.error());
  EXPECT_EQ(execute_command_text_args(*services, "project_status", std::optional<std::string_view>()).value(),
            json::compact(*execute_command(*services, "project_status", std::nullopt)));
  EXPECT_EQ(execute_command_text_args(*services, "project_open", std::optional<std::string_view>("{\"path\":")).error().display(),
            "invalid args: project_open: " + json::parse("{\"path\":").error().display());
  // The argument text is broken here too, yet the unknown name is what gets reported: the name is
  // judged before the text.
  EXPECT_EQ(execute_command_text_args(*services, "no_such", std::optional<std::string_view>("{")).error(),
            CommandError::unknown_command("no_such"));
}

TEST(ProjectOperationLock, PoisonedByAnExceptionForEveryLaterCaller) {
  TempDir dir;
  auto services = services_with_step(dir.path(), std::chrono::milliseconds(0));
  try {
    // The guard lives inside the try block, so it is destroyed while the exception unwinds, and
    // that is what poisons the lock.
    auto guard = services->lock_project_operation("project_open");
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a refused attempt does not clear the poison. The message names the
  // command that asks now, not the one that failed.
  for (int i = 0; i < 2; ++i) {
    auto again = services->lock_project_operation("files_list");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CommandError::internal("files_list: project operation lock poisoned"));
  }
}

}  // namespace
}  // namespace corv::commands
