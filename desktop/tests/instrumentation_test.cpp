// The instrumentation log: which environment values enable it, the record form and sequences of a
// session file, the command answers, and core events reaching it through the installed callback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/backend_session/backend_services.h"
#include "core/json/parse.h"
#include "desktop/instrumentation.h"
#include "desktop/setup.h"
#include "tests/support/test_support.h"

namespace corv::desktop {
namespace {

using json::Value;

// Drives InstrumentationLog directly and then through setup_app, comparing answers as exact JSON
// text and reading the session file back from disk. The helper here takes the status answer of an
// open session, follows its log_path and parses one JSON value per line. The path comes from the
// answer and not from the log, so a caller that kept the start answer can still read the file
// after the session has stopped. An answer whose log_path is null names no file and cannot be used
// here.
std::vector<Value> records(const std::string& status) {
  const auto path = (*json::parse(status))["log_path"].get<std::string>();
  std::vector<Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(*json::parse(line));
  return out;
}

TEST(Instrumentation, EnvironmentValuesThatEnable) {
  // Letter case and surrounding spaces, tabs and newlines do not count.
  for (std::string_view value : {"1", "on", "yes", "true", " TRUE ", "Yes", "ON", "\ttrue\n"}) {
    EXPECT_TRUE(instrumentation_value_enables(value)) << value;
  }
  // Whitespace inside a word is not removed, so "t rue" stays off, and so do blank values.
  for (std::string_view value : {"2", "enabled", "y", "false", "0", "", "  ", "t rue"}) {
    EXPECT_FALSE(instrumentation_value_enables(value)) << value;
  }
}

TEST(Instrumentation, SessionRecordsAreWrittenInFormAndSequence) {
  testing::ScratchDir dir;
  InstrumentationLog log(dir.path());
  EXPECT_EQ(log.status(), R"({"enabled":false,"session_id":null,"session_label":null,"log_path":null,"events_written":0})");
  // Recording without a session is a success that says nothing was recorded, not an error.
  EXPECT_EQ(*log.record_event("frontend", "t", "n", Value()), R"({"recorded":false,"session_id":null,"sequence":null})");

  // The start answer is kept because status no longer gives the path once the session stops.
  const std::string started = *log.start_session(" label ");
  const Value status = *json::parse(started);
  // The session_started record counts as the first event.
  EXPECT_EQ(status["events_written"], 1);
  // start_session keeps the label's spaces; the label given through the environment is trimmed.
  EXPECT_EQ(status["session_label"], " label ");
  EXPECT_EQ(started.substr(0, 26), R"({"enabled":true,"session_i)");
  // A second start keeps the session and its label.
  EXPECT_EQ((*json::parse(*log.start_session("other")))["session_id"], status["session_id"]);

  // Sequence 1 went to session_started and the repeated start added no record, so this one gets 2.
  EXPECT_EQ(*log.record_event("frontend", "records.query.frontend", "timing", *json::parse(R"({"b":1,"a":{"d":2,"c":3}})")),
            R"({"recorded":true,"session_id":")" + status["session_id"].get<std::string>() + R"(","sequence":2})");
  (void)log.record_backend_event("records.query", "core_query_timing", Value(7));
  (void)log.record_backend_event("records.query", "core_query_timing", *json::parse(R"({"z":1})"));
  // The session is still open here, so each record must be readable from the file before any stop.
  const auto lines = records(started);
  ASSERT_EQ(lines.size(), 4u);
  // The raw lines are read as well, because the order of keys shows in the text and not in parsed
  // values.
  std::ifstream raw(status["log_path"].get<std::string>());
  std::string first;
  std::getline(raw, first);
  EXPECT_TRUE(first.starts_with(R"({"schema_version":1,"session_id":")")) << first;
  EXPECT_NE(first.find(R"(,"source":"backend","target":"instrumentation","name":"session_started","payload":{"pid":)"), std::string::npos);
  EXPECT_NE(first.find(R"("process_memory":{"current_phys_footprint_bytes":null,"current_resident_bytes":null,)"
                       R"("lifetime_max_phys_footprint_bytes":null},"release_build":true,"session_label":" label "}})"),
            std::string::npos);
  EXPECT_EQ(lines[1]["sequence"], 2);
  EXPECT_EQ(lines[1]["source"], "frontend");
  std::string second;
  std::getline(raw, second);
  // Keys are sorted at each depth: b, a with d, c inside is written as a with c, d, then b.
  EXPECT_NE(second.find(R"("payload":{"a":{"c":3,"d":2},"b":1}})"), std::string::npos) << second;
  // A backend payload that is not an object, here 7, moves under its own "payload" key so that the
  // memory figures can stand beside it; an object such as {"z":1} keeps its keys at the top.
  EXPECT_EQ(lines[2]["payload"]["payload"], 7);
  EXPECT_TRUE(lines[2]["payload"]["backend_process_memory"].is_object());
  EXPECT_EQ(lines[3]["payload"]["z"], 1);

  EXPECT_EQ(*log.stop_session(), R"({"enabled":false,"session_id":null,"session_label":null,"log_path":null,"events_written":0})");
  const auto all = records(started);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4]["name"], "session_stopped");
  // The stop record reports the 4 records before it and itself takes sequence 5.
  EXPECT_EQ(all[4]["payload"]["events_written"], 4);
  EXPECT_EQ(all[4]["sequence"], 5);
  // Stopping again touches nothing; a new start opens a new file with the next session number.
  EXPECT_TRUE(log.stop_session());
  // The suffix is 2 because neither the repeated start nor the second stop used up a session
  // number.
  const Value again = *json::parse(*log.start_session(std::nullopt));
  EXPECT_NE(again["log_path"], status["log_path"]);
  EXPECT_TRUE(again["session_id"].get<std::string>().ends_with("-2"));
  EXPECT_TRUE(again["session_label"].is_null());
}

TEST(Instrumentation, AStartThatCannotCreateItsDirectoryStaysDisabled) {
  testing::ScratchDir dir;
  // A plain file holding the name "logs" makes creating the directory fail.
  dir.write("logs", "a file where the directory belongs");
  InstrumentationLog log(dir.path());
  auto started = log.start_session(std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("create instrumentation log dir: ")) << started.error();
  EXPECT_FALSE(log.is_enabled());
}

TEST(Instrumentation, CoreEventsReachTheLogThroughTheInstalledCallback) {
  testing::ScratchDir dir;
  ::setenv("CORVANTILINE_INSTRUMENTATION", " Yes ", 1);
  ::setenv("CORVANTILINE_INSTRUMENTATION_LABEL", "  run 7  ", 1);
  // The variables must be set before this call, which opens the session; they are removed straight
  // after it so that later tests do not inherit them.
  auto state = setup_app(nullptr, dir.path());
  ::unsetenv("CORVANTILINE_INSTRUMENTATION");
  ::unsetenv("CORVANTILINE_INSTRUMENTATION_LABEL");
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->services->instrumentation_enabled());
  state->services->record_instrumentation("records.query", "core_query_timing", *json::parse(R"({"elapsed_ms": 3})"));
  const std::string status = state->instrumentation->status();
  EXPECT_EQ((*json::parse(status))["session_label"], "run 7");
  const auto lines = records(status);
  // The first line is session_started, the second the event sent through the services.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["target"], "records.query");
  EXPECT_EQ(lines[1]["source"], "backend");
  EXPECT_EQ(lines[1]["payload"]["elapsed_ms"], 3);
  EXPECT_TRUE(lines[1]["payload"].contains("backend_process_memory"));
  (void)state->instrumentation->stop_session();
  // The services follow the log's present state, not the one found at setup.
  EXPECT_FALSE(state->services->instrumentation_enabled());
}

}  // namespace
}  // namespace corv::desktop
