#pragma once

// Records queries through `corvantiline-core --session` on a project applied from generated logs:
// the answers beside the test's own SQL on the published records.duckdb, and an interactive session
// of the fault build for requests held in flight.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "bench/support/bench_support.h"
#include "core/commands/tests/apply_cli_fixture.h"

namespace corv::records_cli {

using apply_cli::request;
using json::Value;
namespace fs = std::filesystem;

// A request line with an "id", run on its own thread by the session.
inline std::string request_with_id(const Value& id, std::string_view command, const Value& args) {
  return json::compact(Value{{"id", id}, {"command", std::string(command)}, {"args", args}}) + "\n";
}

// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch, as the metadata's times are written.
inline std::string iso_time(std::int64_t micros) {
  const std::time_t seconds = micros / 1'000'000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A text as an SQL string literal, for the oracles' VALUES lists.
inline std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A driver session fed line by line; lines are read as they come. A line that never comes fails the
// test after a minute instead of hanging it.
class InteractiveSession {
 public:
  InteractiveSession(const fs::path& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    const auto child = bench::spawn_piped(program, args, env);
    EXPECT_GT(child.pid, 0);
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
  }
  ~InteractiveSession() { finish(); }

  void send(const std::string& line) {
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next output line, parsed; null when none comes.
  Value next() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto parsed = json::parse(line);
        EXPECT_TRUE(parsed) << line;
        return parsed ? *parsed : Value();
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) {
        ADD_FAILURE() << "no line from the session";
        return Value();
      }
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return Value();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next line that answers (holds "ok" or "error").
  Value next_answer() {
    for (Value line = next(); !line.is_null(); line = next()) {
      if (line.contains("ok") || line.contains("error")) return line;
      others.push_back(line);
    }
    return Value();
  }
  // Ends the input and waits for the driver; its exit status.
  int finish() {
    if (pid_ <= 0) return exit_code_;
    ::close(to_);
    while (!next().is_null()) {
    }
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  std::vector<Value> others;  // lines that were not answers, in order

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  int exit_code_ = -1;
};

class RecordsCliTest : public apply_cli::ApplyCliTest {
 protected:
  // Scans, includes and applies every log of the project folder.
  void apply_all(const std::vector<std::string>& keys) {
    const auto applied = apply(scan_and_include(keys));
    ASSERT_EQ(applied.ok()["kind"], "applied") << applied.line.dump();
  }

  fs::path instrumentation() const { return root_ / "instrumentation.jsonl"; }
  // The answer lines ({"ok": ...} or {"error": ...}) of one session that opens the project and then
  // runs `requests`, with instrumentation appended to `instrumentation()`.
  std::vector<Value> queries(const std::vector<std::string>& requests) const {
    std::string input = request("project_open", Value{{"path", project_.string()}});
    for (const auto& r : requests) input += r;
    const auto run = testing::run_process(CORV_CORE_BINARY,
                                          {"--data-dir", (root_ / "app").string(), "--instrumentation-file",
                                           instrumentation().string(), "--session"},
                                          input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Value> answers;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      answers.push_back(Value::parse(run.out.substr(start, end - start)));
    }
    EXPECT_EQ(answers.size(), requests.size() + 1);
    if (answers.size() != requests.size() + 1) return std::vector<Value>(requests.size());
    EXPECT_EQ(answers[0]["ok"]["kind"], "opened") << answers[0].dump();
    answers.erase(answers.begin());
    return answers;
  }
  // The timing payloads recorded so far, in order.
  std::vector<Value> timings() const {
    std::vector<Value> payloads;
    std::ifstream in(instrumentation());
    for (std::string line; std::getline(in, line);) payloads.push_back(Value::parse(line)["payload"]);
    return payloads;
  }

  // Rows of `sql` on the published records database, each row an array of its cells.
  std::vector<Value> sql(const std::string& text) const {
    std::vector<Value> rows;
    auto db = records_db::RecordsDb::open_read_only(control() / "records.duckdb");
    EXPECT_TRUE(db);
    if (!db) return rows;
    auto lease = db->lease_read_connection("test");
    auto result = lease->connection().query(text);
    EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
    if (!result) return rows;
    while (auto chunk = result->next_chunk()) {
      for (idx_t row = 0; row < chunk->size(); ++row) {
        Value cells = Value::array();
        for (idx_t c = 0; c < chunk->column_count(); ++c) cells.push_back(cell(chunk->column(c), row));
        rows.push_back(std::move(cells));
      }
    }
    return rows;
  }

  // A session of the fault build that parks the first query of `held_family`.
  std::unique_ptr<InteractiveSession> held_session(std::string_view held_family) const {
    return std::make_unique<InteractiveSession>(
        CORV_CORE_FAULTS_BINARY, std::vector<std::string>{"--data-dir", (root_ / "app").string(), "--session"},
        std::vector<std::pair<std::string, std::string>>{{"CORV_FAULT_HOLD_FAMILY", std::string(held_family)}});
  }

 private:
  static Value cell(const duckdb::Vector& column, idx_t row) {
    if (!column.is_valid(row)) return nullptr;
    switch (column.type()) {
      case DUCKDB_TYPE_BIGINT: return column.values<std::int64_t>()[row];
      case DUCKDB_TYPE_HUGEINT: return static_cast<std::int64_t>(column.values<std::int64_t>()[2 * row]);
      case DUCKDB_TYPE_UBIGINT: return column.values<std::uint64_t>()[row];
      case DUCKDB_TYPE_INTEGER: return column.values<std::int32_t>()[row];
      case DUCKDB_TYPE_BOOLEAN: return column.values<bool>()[row];
      case DUCKDB_TYPE_DOUBLE: return column.values<double>()[row];
      case DUCKDB_TYPE_FLOAT: return static_cast<double>(column.values<float>()[row]);
      case DUCKDB_TYPE_VARCHAR: return std::string(column.text(row));
      default: ADD_FAILURE() << "cell type " << column.type(); return nullptr;
    }
  }
};

}  // namespace corv::records_cli
