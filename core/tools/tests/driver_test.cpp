#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"

namespace {

namespace fs = std::filesystem;
using corv::json::Value;

struct DriverRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs the driver with `args`, feeding `input` on standard input.
DriverRun run_driver(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> argv{const_cast<char*>(CORV_CORE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CORV_CORE_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  DriverRun run;
  std::thread err_reader([&] { run.err = drain(err[0]); });
  run.out = drain(out[0]);
  err_reader.join();
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corv-driver-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  const DriverRun run = run_driver({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Usage: corvantiline-core [--data-dir DIR] COMMAND [ARGS_JSON]"), std::string::npos);
  EXPECT_NE(run.out.find("logs-inspect"), std::string::npos);
}

TEST_F(Driver, UsageErrorsExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus"}, {"--data-dir"}, {"--session", "project_status"}, {"a", "{}", "extra"}}) {
    const DriverRun run = run_driver(args);
    EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    EXPECT_TRUE(run.out.empty());
  }
}

TEST_F(Driver, UnknownCommandExitsOneWithItsText) {
  const DriverRun run = run_driver(with_data_dir({"no_such_command", "{}"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "unknown command: no_such_command\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(Driver, MalformedArgumentJsonIsAnInvalidArgsError) {
  const DriverRun run = run_driver(with_data_dir({"project_open", "{\"path\": }"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "invalid args: project_open: expected value at line 1 column 10\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(Driver, SessionAnswersEachLine) {
  const DriverRun run = run_driver(with_data_dir({"--session"}),
                             "{\"command\": \"no_such_command\", \"args\": {}}\n"
                             "\n"
                             "not json\n"
                             "{\"args\": {}}\n");
  EXPECT_EQ(run.exit_code, 0);
  std::vector<Value> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(Value::parse(run.out.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], (Value{{"error", "unknown command: no_such_command"}}));
  EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("invalid request: expected ident"));
  EXPECT_EQ(lines[2], (Value{{"error", "invalid request: missing field `command`"}}));
}

TEST_F(Driver, UnwritableDataDirectoryStillAnswers) {
  const fs::path blocked = dir_ / "file";
  { std::FILE* f = std::fopen(blocked.c_str(), "w"); std::fclose(f); }
  const DriverRun run = run_driver({"--data-dir", (blocked / "data").string(), "no_such_command"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("warning: the operation log cannot be written"), std::string::npos);
  EXPECT_NE(run.err.find("unknown command: no_such_command"), std::string::npos);
}

}  // namespace
