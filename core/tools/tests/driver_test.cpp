/*
 * Runs the built core binary as a child process and checks what a caller sees of it: exit status,
 * the text on each output stream, and the line protocol of session mode. All but one of the tests
 * use run_driver, which passes the arguments and the whole standard input and gets the finished
 * run back. The remaining one spawns the child on pipes, because it has to write and read in
 * turns. The fixture gives each test a data directory of its own.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corv::json::Value;

using corv::testing::ProcessRun;

ProcessRun run_driver(const std::vector<std::string>& args, const std::string& input = "") {
  return corv::testing::run_process(CORV_CORE_BINARY, args, input);
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the test name does the same
    // for tests within one process.
    dir_ = fs::temp_directory_path() / ("corv-driver-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a run that never reached TearDown could
    // otherwise leak into this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> with_data_dir(std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {"--data-dir", dir_.string()});
    return rest;
  }
  fs::path dir_;
};

TEST_F(Driver, HelpPrintsUsage) {
  const ProcessRun run = run_driver({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Usage: corvantiline-core [--data-dir DIR] COMMAND [ARGS_JSON]"), std::string::npos);
  EXPECT_NE(run.out.find("logs-inspect"), std::string::npos);
}

TEST_F(Driver, UsageErrorsExitTwo) {
  // In turn: no arguments, an unknown option, an option without its value, a session combined with
  // a command, and one argument too many. Status 2 sets these apart from a command that ran and
  // failed, which exits with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus"}, {"--data-dir"}, {"--session", "project_status"}, {"a", "{}", "extra"}}) {
    const ProcessRun run = run_driver(args);
    EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    EXPECT_TRUE(run.out.empty());
  }
}

TEST_F(Driver, UnknownCommandExitsOneWithItsText) {
  const ProcessRun run = run_driver(with_data_dir({"no_such_command", "{}"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "unknown command: no_such_command\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(Driver, MalformedArgumentJsonIsAnInvalidArgsError) {
  const ProcessRun run = run_driver(with_data_dir({"project_open", "{\"path\": }"}));
  EXPECT_EQ(run.exit_code, 1);
  // Column 10 is the closing brace: the opening brace is column 1, the quoted key takes 2 to 7,
  // the colon 8 and the space 9.
  EXPECT_EQ(run.err, "invalid args: project_open: expected value at line 1 column 10\n");
  EXPECT_TRUE(run.out.empty());
}

// Lines of every length, a blank one, one longer than a read of standard input, and a last one
// without its line feed.
TEST_F(Driver, SessionAnswersEachLine) {
  // 3 << 20 is 3,145,728 characters.
  const std::string long_name(3 << 20, 'x');
  const ProcessRun run = run_driver(with_data_dir({"--session"}),
                             "{\"command\": \"no_such_command\", \"args\": {}}\n"
                             "\n"
                             "not json\n"
                             "{\"args\": {}}\n"
                             "{\"command\": \"" + long_name + "\", \"args\": {\"a\": 1}}\n"
                             "{\"command\": \"last_without_line_feed\"}");
  EXPECT_EQ(run.exit_code, 0);
  std::vector<Value> lines;
  std::size_t start = 0;
  // Only text ended by a line feed is collected, so an answer sent without one makes the count
  // below fail.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(Value::parse(run.out.substr(start, end - start)));
  }
  // Six lines go in and five answers come out, since the blank line gets none. The check must stop
  // the test, as the indexing below relies on it; the printed output is cut because one answer
  // repeats the long name.
  ASSERT_EQ(lines.size(), 5u) << run.out.substr(0, 400);
  EXPECT_EQ(lines[0], (Value{{"error", "unknown command: no_such_command"}}));
  EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("invalid request: expected ident"));
  EXPECT_EQ(lines[2], (Value{{"error", "invalid request: missing field `command`"}}));
  EXPECT_EQ(lines[3], (Value{{"error", "unknown command: " + long_name}}));
  EXPECT_EQ(lines[4], (Value{{"error", "unknown command: last_without_line_feed"}}));
}

// Each line is answered as soon as it has arrived, before the input ends.
TEST_F(Driver, SessionAnswersALineBeforeTheNextArrives) {
  // A child that held its answers back until the end of input would leave the read below waiting
  // forever, so such a mistake shows as a hang, not as a failed check.
  auto child = corv::child_process::spawn_piped(CORV_CORE_BINARY, with_data_dir({"--session"}));
  ASSERT_GE(child.pid, 0);
  for (const std::string name : {"first", "second"}) {
    const std::string request = "{\"command\": \"" + name + "\"}\n";
    ASSERT_EQ(::write(child.to, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    // Reading one byte at a time stops exactly at the line feed and leaves anything after it in
    // the pipe.
    char c = 0;
    while (::read(child.from, &c, 1) == 1 && c != '\n') answer += c;
    EXPECT_EQ(Value::parse(answer), (Value{{"error", "unknown command: " + name}}));
  }
  ::close(child.to);
  ::close(child.from);
  // The wait must come after the write end is closed: the end of input is what lets the session
  // finish.
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Driver, UnwritableDataDirectoryStillAnswers) {
  // A regular file where a parent directory is needed makes the path impossible to create even for
  // root, which permission bits would not.
  const fs::path blocked = dir_ / "file";
  { std::FILE* f = std::fopen(blocked.c_str(), "w"); std::fclose(f); }
  const ProcessRun run = run_driver({"--data-dir", (blocked / "data").string(), "no_such_command"});
  EXPECT_EQ(run.exit_code, 1);
  // The warning and the command's error share the error stream, so each is searched for instead of
  // comparing the whole text.
  EXPECT_NE(run.err.find("warning: the operation log cannot be written"), std::string::npos);
  EXPECT_NE(run.err.find("unknown command: no_such_command"), std::string::npos);
}

}  // namespace
