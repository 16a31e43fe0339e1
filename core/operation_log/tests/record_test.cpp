// What one record looks like on disk: key order, absent keys, payload merging, the drop rule for
// short operations, identifiers and text conversion.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/operation_log/operation_log.h"
#include "core/operation_log/record.h"
#include "core/operation_log/tests/log_test_support.h"

namespace corv::operation_log::testing {
namespace {

using json::Value;

// Appears twice in the expected lines: as ts_unix_micros and inside operation_id. A finished
// operation keeps it in the id even when its timestamp has moved on.
const std::string kT0 = std::to_string(FakeClocks::kStartMicros);

// Gives a test its own directory, log and fake clocks. Time stands still until a test advances it
// and the sequence starts at 1, so whole lines can be written out as expected text.
class RecordTest : public ::testing::Test {
 protected:
  RecordTest() : dir_(tmp_.path() / "logs"), log_(OperationLog::create(test_config(dir_), clocks_.clocks())) {}

  std::vector<std::string> lines() const { return split_lines(read_file(dir_ / "current.jsonl")); }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string. The empty string avoids calling front() on an empty vector.
  std::string only_line() const {
    auto all = lines();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::string() : all.front();
  }

  static OperationContext no_project() { return {"desktop", std::nullopt, std::nullopt}; }

  // Declaration order is initialisation order: dir_ is built from tmp_, and log_ from dir_ and
  // clocks_, so log_ has to stay last.
  TempDir tmp_;
  fs::path dir_;
  FakeClocks clocks_;
  std::shared_ptr<OperationLog> log_;
};

// Compares raw text, since parsing would hide the key order. The payload is given as zeta, alpha
// and comes out as alpha, zeta; a default Value is written as null instead of dropping the key.
TEST_F(RecordTest, EventAndTransitionLinesHaveNoDurationOutcomeErrorOrAbsentPaths) {
  log_->write_operation_event(no_project(), "dataset.apply.batch", Value{{"zeta", 1}, {"alpha", "é"}});
  log_->write_data_model_transition(no_project(), "dataset.refreshed", Value());

  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], R"({"schema_version":1,"ts_unix_micros":)" + kT0 +
                        R"(,"level":"info","source":"backend","kind":"operation_event",)"
                        R"("operation":"dataset.apply.batch","operation_id":"op-)" + kT0 +
                        R"(-pid4242-1","runtime":"desktop","process_id":4242,"payload":{"alpha":"é","zeta":1}})");
  EXPECT_EQ(all[1], R"({"schema_version":1,"ts_unix_micros":)" + kT0 +
                        R"(,"level":"info","source":"backend","kind":"data_model_transition",)"
                        R"("operation":"dataset.refreshed","operation_id":"op-)" + kT0 +
                        R"(-pid4242-2","runtime":"desktop","process_id":4242,"payload":null})");
  EXPECT_EQ(read_file(dir_ / "current.jsonl").back(), '\n');
}

// The two times in the line differ: the id keeps the start time, while ts_unix_micros is the
// finish time, 250 ms or 250'000 microseconds later. duration_ms gives the same gap as 250.0.
TEST_F(RecordTest, CompletedFailureCarriesStartIdFinishTimeContextAndError) {
  // The byte 0xFF can stand in a Linux path but not in UTF-8; the expected line shows one
  // replacement character for it in each path.
  const OperationContext context{"desktop", fs::path("/projects/reef\xff"), fs::path("/projects/reef\xff/.corv")};
  Operation operation = log_->start_operation(context, "command.project_open", true, Value{{"command", "project_open"}});
  clocks_.advance(250ms);
  operation.finish_failure("invalid args: project_open: missing field `path`", Value{{"command", "project_open"}});

  const std::string t1 = std::to_string(FakeClocks::kStartMicros + 250'000);
  EXPECT_EQ(only_line(), R"({"schema_version":1,"ts_unix_micros":)" + t1 +
                             R"(,"level":"error","source":"backend","kind":"operation_completed",)"
                             R"("operation":"command.project_open","operation_id":"op-)" + kT0 +
                             R"(-pid4242-1","runtime":"desktop","process_id":4242,)"
                             R"("project_root":"/projects/reef�","project_data_dir":"/projects/reef�/.corv",)"
                             R"("duration_ms":250.0,"outcome":"failure",)"
                             R"("error":"invalid args: project_open: missing field `path`",)"
                             R"("payload":{"command":"project_open"}})");
}

TEST_F(RecordTest, CompletedSuccessHasInfoLevelAndNoErrorKey) {
  // Started without always-log, so it is written because 1500 ms is over the 100 ms threshold.
  Operation operation = log_->start_operation(no_project(), "files.rescan", false, Value());
  clocks_.advance(1500ms);
  operation.finish("success", std::nullopt, Value{{"files", 3}});

  const std::string t1 = std::to_string(FakeClocks::kStartMicros + 1'500'000);
  EXPECT_EQ(only_line(), R"({"schema_version":1,"ts_unix_micros":)" + t1 +
                             R"(,"level":"info","source":"backend","kind":"operation_completed",)"
                             R"("operation":"files.rescan","operation_id":"op-)" + kT0 +
                             R"(-pid4242-1","runtime":"desktop","process_id":4242,)"
                             R"("duration_ms":1500.0,"outcome":"success","payload":{"files":3}})");
}

TEST_F(RecordTest, WorkflowErrorIsWrittenLikeACommandError) {
  // Always-log is needed here: the clock does not move, and a zero-length operation would
  // otherwise be dropped.
  Operation operation = log_->start_operation(no_project(), "sync.apply", true, Value());
  operation.finish_failure_with_workflow_error("internal error: disk full", Value());
  const Value record = Value::parse(only_line());
  EXPECT_EQ(record["level"], "error");
  EXPECT_EQ(record["outcome"], "failure");
  EXPECT_EQ(record["error"], "internal error: disk full");
}

// An operation draws its number when it starts, not when it is written. The outer one holds 1 but
// finishes after the step, so the file reads 2, 1, 3.
TEST_F(RecordTest, EveryRecordDrawsTheNextSequenceValue) {
  Operation operation = log_->start_operation(no_project(), "outer", true, Value());  // id ...-1
  log_->write_operation_event(no_project(), "step", Value());                          // id ...-2
  operation.finish_success(Value());
  log_->write_data_model_transition(no_project(), "saved", Value());  // id ...-3

  const auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  const std::string prefix = "op-" + kT0 + "-pid4242-";
  EXPECT_EQ(Value::parse(all[0])["operation_id"], prefix + "2");
  EXPECT_EQ(Value::parse(all[1])["operation_id"], prefix + "1");
  EXPECT_EQ(Value::parse(all[2])["operation_id"], prefix + "3");
}

TEST_F(RecordTest, AnOperationWritesAtMostOnceAndNothingWhenDiscarded) {
  {
    // Goes out of scope unfinished: even with always-log set, neither the start nor the destructor
    // writes a record.
    Operation discarded = log_->start_operation(no_project(), "discarded", true, Value());
  }
  Operation first = log_->start_operation(no_project(), "moved", true, Value());
  Operation second = std::move(first);
  first.finish_success(Value());  // moved-from: spent
  second.finish_success(Value());
  // Ignored, because the operation was already finished by the call before; the single record
  // keeps the outcome success.
  second.finish_failure("again", Value());
  EXPECT_TRUE(second.finished());

  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Value::parse(all[0])["operation"], "moved");
  EXPECT_EQ(Value::parse(all[0])["outcome"], "success");
}

TEST_F(RecordTest, WriterStampsEachRecordWithItsContext) {
  // The writer holds the context and the shared log, so its callers pass just a name and a
  // payload.
  const OperationLogWriter writer({"media-campaign", fs::path("/p"), fs::path("/p/.corv")}, log_);
  writer.write_operation_event("dataset.apply.stage", Value{{"stage", "copy"}});
  writer.write_data_model_transition("dataset.refreshed", Value{{"rows", 10}});

  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  const Value event = Value::parse(all[0]);
  const Value transition = Value::parse(all[1]);
  EXPECT_EQ(event["kind"], "operation_event");
  EXPECT_EQ(transition["kind"], "data_model_transition");
  for (const Value& record : {event, transition}) {
    EXPECT_EQ(record["runtime"], "media-campaign");
    EXPECT_EQ(record["project_root"], "/p");
    EXPECT_EQ(record["project_data_dir"], "/p/.corv");
  }
}

// Puts ill-formed bytes into four places: runtime, operation name, a payload key and a payload
// value.
TEST_F(RecordTest, InvalidUtf8AnywhereBecomesReplacementCharacters) {
  log_->write_operation_event({"desk\xC3(top", std::nullopt, std::nullopt}, "name\xE2\x82",
                              Value{{"key\xFF", "value\xED\xA0\x80"}});
  const std::string line = only_line();
  EXPECT_TRUE(json::is_utf8(line));
  const Value record = Value::parse(line);
  EXPECT_EQ(record["runtime"], "desk\uFFFD(top");
  EXPECT_EQ(record["operation"], "name\uFFFD");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // further macro arguments.
  EXPECT_EQ(record["payload"], (Value{{"key\uFFFD", "value\uFFFD\uFFFD\uFFFD"}}));
}

// ---- payload merge ----

struct MergeCase {
  const char* label;
  Value start;
  Value finish;
  const char* payload_text;  // as written in the line
};

// The rules: null on one side yields the other side, two objects become one with finish winning on
// equal keys, and other pairs are kept whole under start_payload and finish_payload. So [1] and
// [2] are not joined to [1,2].
TEST_F(RecordTest, PayloadMergeTable) {
  const Value start_object{{"command", "x"}};
  const MergeCase cases[] = {
      {"objects merge, finish wins", start_object, Value{{"command", "y"}, {"n", 1}}, R"({"command":"y","n":1})"},
      {"object and scalar are paired", start_object, Value(5),
       R"({"finish_payload":5,"start_payload":{"command":"x"}})"},
      {"scalar and object are paired", Value("s"), Value{{"a", 1}},
       R"({"finish_payload":{"a":1},"start_payload":"s"})"},
      {"arrays are paired, not merged", Value::array({1}), Value::array({2}),
       R"({"finish_payload":[2],"start_payload":[1]})"},
      {"null start gives finish", Value(), Value{{"a", 1}}, R"({"a":1})"},
      {"null finish gives start", start_object, Value(), R"({"command":"x"})"},
      {"both null", Value(), Value(), "null"},
      {"null start, scalar finish", Value(), Value(false), "false"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    auto log = OperationLog::create(test_config(tmp.path()), clocks_.clocks());
    log->start_operation(no_project(), "merge", true, c.start).finish_success(c.finish);
    const std::string line = read_file(tmp.path() / "current.jsonl");
    const std::string expected_tail = std::string(",\"payload\":") + c.payload_text + "}\n";
    // Guards the subtraction below: with a shorter line the unsigned difference would wrap and
    // substr would throw. Comparing the tail works because payload is the last key, followed by
    // the closing brace and the line feed.
    ASSERT_GE(line.size(), expected_tail.size());
    EXPECT_EQ(line.substr(line.size() - expected_tail.size()), expected_tail);
  }
}

// ---- the drop rule for short operations ----

struct DurationCase {
  const char* label;
  // In nanoseconds, so that a case can sit one step below the threshold: 99'999'999 ns is dropped,
  // 100 ms is kept.
  std::chrono::nanoseconds elapsed;
  bool always_log;
  bool failed;
  const char* duration_text;  // nullptr: nothing written
};

// A record is written when always-log is set or at least 100 ms have passed. Failure alone does
// not save a short operation, as the 99.9 ms failure shows.
TEST_F(RecordTest, ShortOperationsAreDroppedUnlessAlwaysLogged) {
  const DurationCase cases[] = {
      {"99.9 ms success", 99'900'000ns, false, false, nullptr},
      {"99.9 ms failure", 99'900'000ns, false, true, nullptr},
      {"just under 100 ms", 99'999'999ns, false, false, nullptr},
      {"exactly 100 ms", 100ms, false, false, "100.0"},
      {"just over 100 ms", 100'000'001ns, false, true, "100.00000100000001"},
      {"always-log at 0 ms", 0ns, true, false, "0.0"},
      {"always-log failure at 2 ms", 2ms, true, true, "2.0"},
      {"seconds and fraction", 2'500'250'000ns, false, false, "2500.25"},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    FakeClocks clocks;
    auto log = OperationLog::create(test_config(tmp.path()), clocks.clocks());
    Operation operation = log->start_operation(no_project(), "timed", c.always_log, Value{{"command", "x"}});
    clocks.advance_monotonic(c.elapsed);
    if (c.failed) {
      operation.finish_failure("boom", Value());
    } else {
      operation.finish_success(Value());
    }
    const fs::path current = tmp.path() / "current.jsonl";
    if (c.duration_text == nullptr) {
      // A dropped operation does not even create the file.
      EXPECT_FALSE(fs::exists(current));
      continue;
    }
    const std::string line = read_file(current);
    // The comma ends the number. Without it, the expected 100.0 would also match
    // 100.00000100000001.
    EXPECT_NE(line.find(std::string("\"duration_ms\":") + c.duration_text + ","), std::string::npos) << line;
  }
}

TEST_F(RecordTest, ThresholdComesFromTheConfig) {
  TempDir tmp;
  FakeClocks clocks;
  OperationLogConfig config = test_config(tmp.path());
  config.min_logged_duration_ms = 0.0;
  auto log = OperationLog::create(config, clocks.clocks());
  // No time passes and always-log is off, so the 100 ms threshold of the cases above would drop
  // this operation. At 0.0 it is kept, since a duration equal to the threshold is long enough.
  log->start_operation(no_project(), "instant", false, Value()).finish_success(Value());
  EXPECT_EQ(split_lines(read_file(tmp.path() / "current.jsonl")).size(), 1u);
}

// ---- text conversion ----

TEST(DisplayText, IllFormedSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A valid sequence that breaks off counts as one error, so E2 82 gives one replacement
  // character. In ED A0 80, a surrogate, A0 may not follow ED, so the three bytes are replaced one
  // by one.
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x90\x9F", "caf\xC3\xA9 \xF0\x9F\x90\x9F"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {"\xC3(", "\uFFFD("},                       // lead byte without its continuation
      {"\xE2\x82", "\uFFFD"},                      // truncated three-byte sequence at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},               // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF0\x9F\x90", "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::display_text(fs::path(c.in)), c.out) << c.in;
    // is_utf8 and the conversion must agree: text is valid exactly when converting it changes
    // nothing.
    EXPECT_EQ(json::is_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace corv::operation_log::testing
